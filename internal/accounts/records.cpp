/*
 * Reads and writes the account records as JSON by pairing each record type with a tuple of field
 * descriptors, each holding a JSON key and a member pointer. The base::json helpers read and write
 * through these tuples, so one table fixes the keys and their order. Lists are read either by a
 * local template that applies an item reader and stops at the first failing item, or through
 * json::Objects for vault records. ProfileChange is written field by field, and its destructor
 * wipes both passwords. ValidPassword reuses the identity rule for access passwords.
 */
#include "internal/accounts/records.h"

#include "internal/base/json_fields.h"
#include "internal/base/secure_bytes.h"
#include "internal/identity/passwords.h"

namespace accounts {
namespace {

namespace json = base::json;

constexpr auto kUserFields = std::tuple {json::Field {"id", &User::id},
    json::Field {"username", &User::username}, json::Field {"admin", &User::admin}};

constexpr auto kWorkspaceFields = std::tuple {json::Field {"id", &Workspace::id},
    json::Field {"name", &Workspace::name}, json::Field {"role", &Workspace::role}};

constexpr auto kContactFields
    = std::tuple {json::Field {"id", &Contact::id}, json::Field {"name", &Contact::name}};

constexpr auto kVaultRecordFields = std::tuple {json::Field {"id", &VaultRecord::id},
    json::Field {"version", &VaultRecord::version}, json::Field {"iv", &VaultRecord::iv},
    json::Field {"ciphertext", &VaultRecord::ciphertext}};

using VaultRecords = json::Objects<kVaultRecordFields>;

// An empty vault is an empty list, never null: the server replaces the whole vault.
constexpr auto kVaultSnapshotFields = std::tuple {json::Field {"salt", &VaultSnapshot::salt},
    json::Field {"revision", &VaultSnapshot::revision},
    json::Field {"credentials", &VaultSnapshot::credentials, false, VaultRecords {}}};

// Clears out first, so earlier contents never survive. Null gives an empty list and a non-array is
// an error. When an item fails, out keeps the items read before it.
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

// Only a JSON string is accepted; a number or boolean is an error and is never converted.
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
    // Both passwords go through base::wipe; since copying is deleted in the header, no copy of
    // this record outlives it with the passwords.
    base::wipe(currentPassword);
    base::wipe(newPassword);
}

base::Status ReadUser(simdjson::dom::element element, User &out)
{
    return json::ReadObject(element, out, kUserFields);
}

base::Status ReadWorkspace(simdjson::dom::element element, Workspace &out)
{
    return json::ReadObject(element, out, kWorkspaceFields);
}

base::Status ReadContact(simdjson::dom::element element, Contact &out)
{
    return json::ReadObject(element, out, kContactFields);
}

base::Status ReadVaultRecord(simdjson::dom::element element, VaultRecord &out)
{
    return json::ReadObject(element, out, kVaultRecordFields);
}

base::Status ReadWorkspaces(simdjson::dom::element element, std::vector<Workspace> &out)
{
    return readList<Workspace>(element, out, &ReadWorkspace);
}

base::Status ReadVaultRecords(simdjson::dom::element element, std::vector<VaultRecord> &out)
{
    // Null is handled here before the call, leaving an empty list, and the name "credentials" is
    // passed along to the reader.
    out.clear();
    if (element.is_null())
        return {};
    return VaultRecords::read("credentials", element, out);
}

void BindVaultSnapshot(base::json::RecordReader &reader, VaultSnapshot &snapshot)
{
    json::BindFields(reader, snapshot, kVaultSnapshotFields);
}

base::Status ReadTexts(simdjson::dom::element element, std::vector<std::string> &out)
{
    return readList<std::string>(element, out, &readText);
}

void WriteContact(base::json::Writer &w, const Contact &contact)
{
    json::WriteObject(w, contact, kContactFields);
}

void WriteWorkspace(base::json::Writer &w, const Workspace &workspace)
{
    json::WriteObject(w, workspace, kWorkspaceFields);
}

void WriteVaultSnapshot(base::json::Writer &w, const VaultSnapshot &snapshot)
{
    json::WriteObject(w, snapshot, kVaultSnapshotFields);
}

void WriteProfileChange(base::json::Writer &w, const ProfileChange &change)
{
    // Written by hand instead of from a field tuple: the vault key is omitted entirely when there
    // is no snapshot, never written as null.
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
    // Only whether the value passes is kept; any detail in the identity check's error is dropped.
    return identity::ValidateAccessPassword(password).has_value();
}

} // namespace accounts
