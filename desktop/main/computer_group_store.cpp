/*
 * Loads and saves a scope's computer group state as JSON, either in a memory map or on disk sealed
 * by a DataProtection. Load runs open (memory lookup, or stat, capped read and unprotect), then
 * Parse, then the scope and Valid checks; Save runs Valid, Serialize and write, which seals,
 * writes a uniquely named .next file, syncs it and renames it over the target. Parse and Serialize
 * handle only the JSON shape and keep nulls; Valid, ValidName and ValidTree enforce limits,
 * identifier formats, unique case-folded names, device keys and a parent chain that ends.
 * Plaintext buffers go through base::wipe after each Load and Save and on destruction.
 */
#include "desktop/main/computer_group_store.h"

#include "internal/base/atomic_file.h"
#include "internal/base/crypto.h"
#include "internal/base/fd_io.h"
#include "internal/base/json.h"
#include "internal/base/secure_bytes.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/folders.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop {

namespace {

using desktopjson::Element;

constexpr const char *kInvalid = "GROUP_STORAGE_INVALID";
constexpr const char *kUnavailable = "GROUP_STORAGE_UNAVAILABLE";

// Marks content that exists but is unacceptable: oversize, another scope's, unparsable as a state,
// or failing Valid.
Failure invalid()
{
    return Failure(FailureKind::InvalidData, kInvalid);
}

// Used when sealing or unsealing fails or its output exceeds kLimit.
Failure unavailable()
{
    return Failure(FailureKind::Other, kUnavailable);
}

// EACCES and EPERM map to AccessDenied, any other errno (e.g. ENOSPC or EIO) to InputOutput; the
// errno travels with the failure.
Failure fileFailure(int error)
{
    return Failure(
        error == EACCES || error == EPERM ? FailureKind::AccessDenied : FailureKind::InputOutput,
        "computer groups file", error);
}

std::string freshHex()
{
    // The fallback is the hex of an MD5 digest, 32 characters, the same length Valid demands of
    // group identifiers.
    auto hex = base::RandomHex(16);
    if (hex)
        return *hex;
    // Without randomness a group still needs an identifier; the time keeps it distinct enough
    // for the one process that could not draw one.
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::number(qint64(::getpid()))
                + QByteArray::number(
                    qint64(std::chrono::steady_clock::now().time_since_epoch().count())),
            QCryptographicHash::Md5)
            .toHex())
        .toStdString();
}

// Example: "ab12" with length 4 passes, while "ab1" or "ab1g" fail; the cast keeps isxdigit
// defined for bytes above 127.
bool hexDigits(const std::string &text, std::size_t length)
{
    if (text.size() != length)
        return false;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// An absent optional is written as JSON null, so nones survive a round trip through Parse.
void writeText(base::json::Writer &w, const std::optional<std::string> &text)
{
    if (text)
        w.string(*text);
    else
        w.null();
}

// A null element becomes an empty optional instead of a failure, leaving the rejection to Valid.
// Unknown keys are ignored, and missing keys keep the ComputerGroup defaults, including the fresh
// Id its constructor draws.
Outcome<void> readGroup(Element e, std::optional<ComputerGroup> &out)
{
    if (e.is_null()) {
        out.reset();
        return {};
    }
    ComputerGroup group;
    auto done
        = desktopjson::ForEachMember(e, [&](std::string_view key, Element v) -> Outcome<void> {
              if (key == "Id") {
                  std::optional<std::string> id;
                  if (auto r = desktopjson::ReadNullableString(v, id); !r)
                      return r;
                  // A null Id becomes the empty string, which Valid rejects as not 32 hex digits.
                  group.Id = id.value_or(std::string());
              } else if (key == "Name") {
                  return desktopjson::ReadNullableString(v, group.Name);
              } else if (key == "ParentId") {
                  return desktopjson::ReadNullableString(v, group.ParentId);
              } else if (key == "Collapsed") {
                  return desktopjson::ReadBool(v, group.Collapsed);
              }
              return {};
          });
    if (!done)
        return done;
    out = std::move(group);
    return {};
}

// Anything other than null or an array fails as unacceptable "Groups"; the first bad element stops
// the whole read.
Outcome<void> readGroups(Element e, ComputerGroupState &state)
{
    if (e.is_null()) {
        state.Groups.reset();
        return {};
    }
    simdjson::dom::array list;
    if (e.get(list) != simdjson::SUCCESS)
        return Fail(desktopjson::Unacceptable("Groups"));
    std::vector<std::optional<ComputerGroup>> groups;
    for (Element item : list) {
        std::optional<ComputerGroup> group;
        if (auto r = readGroup(item, group); !r)
            return r;
        groups.push_back(std::move(group));
    }
    state.Groups = std::move(groups);
    return {};
}

Outcome<void> readDevices(Element e, ComputerGroupState &state)
{
    if (e.is_null()) {
        state.Devices.reset();
        return {};
    }
    // Device keys and group references are taken as they come; Valid checks them later.
    OrderedMap<std::optional<std::string>> devices;
    auto done
        = desktopjson::ForEachMember(e, [&](std::string_view key, Element v) -> Outcome<void> {
              std::optional<std::string> group;
              if (auto r = desktopjson::ReadNullableString(v, group); !r)
                  return r;
              devices.Set(std::string(key), std::move(group));
              return {};
          });
    if (!done)
        return done;
    state.Devices = std::move(devices);
    return {};
}

} // namespace

// Groups read from JSON without an "Id" key keep this freshly drawn identifier.
ComputerGroup::ComputerGroup()
    : Id(freshHex())
{ }

ComputerGroupStore::ComputerGroupStore(Options options)
    : m_options(std::move(options))
{
    if (m_options.folder.empty())
        m_options.folder = platform::configHome() + "/HalcyraRemote/computer-groups";
}

// Memory copies hold plaintext JSON, so each is wiped before the map is freed.
ComputerGroupStore::~ComputerGroupStore()
{
    for (auto &[scope, plain] : m_memory)
        base::wipe(plain);
}

QString ComputerGroupStore::ScopeFor(
    const QString &origin, const QString &accountId, const QString &purpose)
{
    // Every trailing slash is removed, so "x/", "x//" and "x" give the same scope; the newline
    // separators keep account and purpose apart.
    QString server = origin;
    while (server.endsWith(QLatin1Char('/')))
        server.chop(1);
    const QByteArray text
        = (server + QLatin1Char('\n') + accountId + QLatin1Char('\n') + purpose).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

// The scope goes into the file name as it is, e.g. "<folder>/<64 hex>.bin" for a scope from
// ScopeFor.
std::string ComputerGroupStore::PathFor(const std::string &scope) const
{
    return m_options.folder + "/" + scope + ".bin";
}

// Length is the converted QString's size in UTF-16 units, at most 80; leading or trailing
// whitespace or any control character rejects the name.
bool ComputerGroupStore::ValidName(const std::optional<std::string> &name)
{
    if (!name)
        return false;
    const QString text = QString::fromStdString(*name);
    if (text.isEmpty() || text.size() > 80 || text != text.trimmed())
        return false;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// Every group must reach a root with an empty ParentId within kMaxDepth groups. With kMaxDepth 8,
// a group with 7 ancestors passes and one with 8 fails when seen reaches 9; a cycle A→B→A fails
// when A repeats; a null ParentId or one naming no group fails.
bool ComputerGroupStore::ValidTree(const std::vector<std::optional<ComputerGroup>> &groups)
{
    std::map<std::string, const ComputerGroup *> byId;
    for (const auto &group : groups) {
        if (group)
            byId.emplace(group->Id, &*group);
    }
    for (const auto &group : groups) {
        if (!group)
            return false;
        std::set<std::string> seen;
        const ComputerGroup *at = &*group;
        for (;;) {
            if (!seen.insert(at->Id).second || int(seen.size()) > kMaxDepth)
                return false;
            if (!at->ParentId)
                return false;
            if (at->ParentId->empty())
                break;
            auto parent = byId.find(*at->ParentId);
            if (parent == byId.end())
                return false;
            at = parent->second;
        }
    }
    return true;
}

bool ComputerGroupStore::Valid(const ComputerGroupState &state)
{
    // The scope must be 64 hex digits, the length of a ScopeFor result, and both collections must
    // be present.
    if (!state.Scope || !hexDigits(*state.Scope, 64) || !state.Groups || !state.Devices)
        return false;
    if (state.Groups->size() > kMaxGroups || state.Devices->size() > kMaxDevices)
        return false;
    std::set<std::string> ids;
    std::set<QString> names;
    for (const auto &group : *state.Groups) {
        if (!group || !hexDigits(group->Id, 32) || !ValidName(group->Name))
            return false;
        if (!ids.insert(group->Id).second)
            return false;
        // Names are compared case-folded, so "Office" and "office" collide.
        if (!names.insert(QString::fromStdString(*group->Name).toCaseFolded()).second)
            return false;
    }
    for (const auto &[device, group] : *state.Devices) {
        // Device keys must be exactly 12 ASCII digits, and each must point at an existing group; a
        // null group is rejected.
        if (device.size() != 12 || !std::all_of(device.begin(), device.end(), [](char c) {
                return c >= '0' && c <= '9';
            }))
            return false;
        if (!group || !ids.count(*group))
            return false;
    }
    // The tree is checked last, once every group is known to exist and have a well-formed id.
    return ValidTree(*state.Groups);
}

// Keys are written in a fixed order and nulls are kept, so even invalid states serialize; Save
// calls it only after Valid.
std::string ComputerGroupStore::Serialize(const ComputerGroupState &state)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    w.key("Scope");
    writeText(w, state.Scope);
    w.key("UngroupedCollapsed");
    w.boolean(state.UngroupedCollapsed);
    w.key("Groups");
    if (state.Groups) {
        w.beginArray();
        for (const auto &group : *state.Groups) {
            if (!group) {
                w.null();
                continue;
            }
            w.beginObject();
            w.key("Id");
            w.string(group->Id);
            w.key("Name");
            writeText(w, group->Name);
            w.key("ParentId");
            writeText(w, group->ParentId);
            w.key("Collapsed");
            w.boolean(group->Collapsed);
            w.endObject();
        }
        w.endArray();
    } else {
        w.null();
    }
    w.key("Devices");
    if (state.Devices) {
        w.beginObject();
        for (const auto &[device, group] : *state.Devices) {
            w.key(device);
            writeText(w, group);
        }
        w.endObject();
    } else {
        w.null();
    }
    w.endObject();
    return out;
}

Outcome<ComputerGroupState> ComputerGroupStore::Parse(std::string_view text)
{
    std::optional<ComputerGroupState> parsed;
    auto done = desktopjson::ParseDocument(text, [&](Element root) -> Outcome<void> {
        // A null root leaves parsed empty, which fails below as GROUP_STORAGE_INVALID.
        if (root.is_null())
            return {};
        ComputerGroupState state;
        // Unknown top-level keys are ignored; absent ones keep the ComputerGroupState defaults:
        // empty scope and empty lists.
        auto members = desktopjson::ForEachMember(
            root, [&](std::string_view key, Element v) -> Outcome<void> {
                if (key == "Scope")
                    return desktopjson::ReadNullableString(v, state.Scope);
                if (key == "UngroupedCollapsed")
                    return desktopjson::ReadBool(v, state.UngroupedCollapsed);
                if (key == "Groups")
                    return readGroups(v, state);
                if (key == "Devices")
                    return readDevices(v, state);
                return {};
            });
        if (!members)
            return members;
        parsed = std::move(state);
        return {};
    });
    if (!done)
        return Fail(done.error());
    if (!parsed)
        return Fail(invalid());
    return std::move(*parsed);
}

Outcome<ComputerGroupState> ComputerGroupStore::Load(const std::string &scope)
{
    // plain is held here so it is wiped on every return path of open, success or failure.
    std::string plain;
    auto loaded = open(scope, plain);
    base::wipe(plain);
    return loaded;
}

Outcome<ComputerGroupState> ComputerGroupStore::open(const std::string &scope, std::string &plain)
{
    // Nothing stored is not an error: an empty state carrying the requested scope comes back.
    ComputerGroupState fresh;
    fresh.Scope = scope;
    if (m_options.inMemory) {
        auto kept = m_memory.find(scope);
        if (kept == m_memory.end())
            return fresh;
        plain = kept->second;
    } else {
        const std::string path = PathFor(scope);
        struct stat info
        {
        };
        if (::stat(path.c_str(), &info) != 0) {
            if (errno == ENOENT)
                return fresh;
            return Fail(fileFailure(errno));
        }
        // Oversize files are refused from their size alone, before any read.
        if (info.st_size < 0 || std::size_t(info.st_size) > kLimit)
            return Fail(invalid());
        // The read is capped at kLimit with O_NOFOLLOW passed; an EFBIG error counts as invalid
        // data, like an oversize file.
        auto sealed = base::ReadFileCapped(path, kLimit, O_NOFOLLOW);
        if (!sealed && sealed.error().systemCode() == EFBIG)
            return Fail(invalid());
        if (!sealed)
            return Fail(Failure::FromError(sealed.error()));
        // The injected protection is preferred; otherwise the system's user-scope protection is
        // used.
        platform::DataProtection &protection
            = m_options.protection ? *m_options.protection : platform::SystemDataProtection();
        auto opened = protection.unprotect(*sealed);
        if (!opened || opened->size() > kLimit)
            return Fail(unavailable());
        plain.assign(opened->view());
    }
    auto state = Parse(plain);
    if (!state)
        return Fail(state.error());
    // The stored scope must equal the requested one, so a file renamed from another scope fails as
    // invalid even though it parses.
    if (state->Scope != scope || !Valid(*state))
        return Fail(invalid());
    return std::move(*state);
}

Outcome<void> ComputerGroupStore::Save(const ComputerGroupState &state)
{
    // Checking first means an invalid state never reaches the store or the disk.
    if (!Valid(state))
        return Fail(invalid());
    std::string plain = Serialize(state);
    auto written = write(*state.Scope, plain);
    base::wipe(plain);
    return written;
}

Outcome<void> ComputerGroupStore::write(const std::string &scope, const std::string &plain)
{
    if (m_options.inMemory) {
        // operator[] creates the entry on the first save; the old copy is wiped before it is
        // replaced.
        std::string &kept = m_memory[scope];
        base::wipe(kept);
        kept = plain;
        return {};
    }
    if (auto made = base::EnsurePrivateDir(m_options.folder); !made)
        return Fail(Failure::FromError(made.error()));
    platform::DataProtection &protection
        = m_options.protection ? *m_options.protection : platform::SystemDataProtection();
    auto sealed = protection.protect(plain, platform::ProtectionScope::User);
    if (!sealed || sealed->size() > kLimit)
        return Fail(unavailable());
    const std::string path = PathFor(scope);
    // The random suffix keeps temporary names distinct, so a leftover or concurrent .next file
    // does not block this write.
    const std::string next = path + "." + freshHex() + ".next";
    Outcome<void> result;
    // O_EXCL fails rather than reuse an existing file, O_NOFOLLOW refuses a symbolic link, and
    // mode 0600 leaves the file to its owner.
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Fail(fileFailure(errno));
    if (const int error = base::WriteFully(fd, *sealed); error != 0)
        result = Fail(fileFailure(error));
    // The data is synced before the rename, so the replacement's content is on disk before it
    // takes the old file's place.
    if (result && ::fsync(fd) != 0)
        result = Fail(fileFailure(errno));
    // A close error is reported only when nothing failed earlier, so the first failure wins.
    if (::close(fd) != 0 && result)
        result = Fail(fileFailure(errno));
    // rename replaces the old file in one step; the unlink that follows finds nothing after
    // success and removes the .next file after any failure.
    if (result && ::rename(next.c_str(), path.c_str()) != 0)
        result = Fail(fileFailure(errno));
    ::unlink(next.c_str());
    return result;
}

} // namespace desktop
