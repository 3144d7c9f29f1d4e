#include "internal/accounts/records.h"

#include "internal/base/secure_bytes.h"
#include "internal/identity/passwords.h"

namespace accounts {
namespace {

template<class Record>
base::Status readList(simdjson::dom::element element, std::vector<Record> &out,
    base::Status (*read)(simdjson::dom::element, Record &))
{
    out.clear();
    if (element.is_null())
        return {};
    simdjson::dom::array array;
    if (element.get(array) != simdjson::SUCCESS)
        return base::fail("json: not an array");
    for (simdjson::dom::element item : array) {
        Record record;
        if (auto s = read(item, record); !s)
            return s;
        out.push_back(std::move(record));
    }
    return {};
}

base::Status readText(simdjson::dom::element element, std::string &out)
{
    std::string_view text;
    if (element.get(text) != simdjson::SUCCESS)
        return base::fail("json: not a text");
    out.assign(text);
    return {};
}

} // namespace

ProfileChange::~ProfileChange()
{
    base::wipe(currentPassword);
    base::wipe(newPassword);
}

base::Status ReadUser(simdjson::dom::element element, User &out)
{
    base::json::RecordReader r;
    r.field("id", out.id).field("username", out.username).field("admin", out.admin);
    return r.read(element);
}

base::Status ReadWorkspace(simdjson::dom::element element, Workspace &out)
{
    base::json::RecordReader r;
    r.field("id", out.id).field("name", out.name).field("role", out.role);
    return r.read(element);
}

base::Status ReadContact(simdjson::dom::element element, Contact &out)
{
    base::json::RecordReader r;
    r.field("id", out.id).field("name", out.name);
    return r.read(element);
}

base::Status ReadVaultRecord(simdjson::dom::element element, VaultRecord &out)
{
    base::json::RecordReader r;
    r.field("id", out.id)
        .field("version", out.version)
        .field("iv", out.iv)
        .field("ciphertext", out.ciphertext);
    return r.read(element);
}

base::Status ReadWorkspaces(simdjson::dom::element element, std::vector<Workspace> &out)
{
    return readList<Workspace>(element, out, &ReadWorkspace);
}

base::Status ReadVaultRecords(simdjson::dom::element element, std::vector<VaultRecord> &out)
{
    return readList<VaultRecord>(element, out, &ReadVaultRecord);
}

base::Status ReadTexts(simdjson::dom::element element, std::vector<std::string> &out)
{
    return readList<std::string>(element, out, &readText);
}

void WriteContact(base::json::Writer &w, const Contact &contact)
{
    w.beginObject();
    w.field("id", contact.id);
    w.field("name", contact.name);
    w.endObject();
}

void WriteWorkspace(base::json::Writer &w, const Workspace &workspace)
{
    w.beginObject();
    w.field("id", workspace.id);
    w.field("name", workspace.name);
    w.field("role", workspace.role);
    w.endObject();
}

void WriteVaultSnapshot(base::json::Writer &w, const VaultSnapshot &snapshot)
{
    w.beginObject();
    w.field("salt", snapshot.salt);
    w.field("revision", snapshot.revision);
    w.key("credentials");
    // An empty vault is an empty list, never null: the server replaces the whole vault.
    w.beginArray();
    for (const VaultRecord &record : snapshot.credentials) {
        w.beginObject();
        w.field("id", record.id);
        w.field("version", record.version);
        w.field("iv", record.iv);
        w.field("ciphertext", record.ciphertext);
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

void WriteProfileChange(base::json::Writer &w, const ProfileChange &change)
{
    w.beginObject();
    w.field("username", change.username);
    w.field("current_password", change.currentPassword);
    w.field("new_password", change.newPassword);
    if (change.vault) {
        w.key("vault");
        WriteVaultSnapshot(w, *change.vault);
    }
    w.endObject();
}

bool ValidPassword(std::string_view password)
{
    return identity::ValidateAccessPassword(password).has_value();
}

} // namespace accounts
