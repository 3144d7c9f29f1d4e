/*
 * Keeps the process-wide desktop preferences and stores them as JSON in the user's configuration
 * folder. The first call to Current, Save or UseEphemeral loads the file into a shared
 * ProcessState. It falls back to defaults when the file cannot be read or its JSON is rejected.
 * One field list per record, visitFields, drives both writeObject and readMembers through
 * writeValue and readValue overloads chosen by each field's C++ type. UseEphemeral switches to
 * defaults that Save never writes, and ResetForTesting drops the state so the next access reloads.
 */
#include "desktop/shell/desktop_preferences.h"

#include "internal/base/atomic_file.h"
#include "internal/base/fd_io.h"
#include "internal/base/json.h"
#include "internal/platform/folders.h"

#include <QDir>
#include <QLocale>

#include <cerrno>
#include <concepts>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop {

using desktopjson::Element;
using desktopjson::Unacceptable;

namespace {

// path is captured together with current, so Save writes to the file the values were loaded from.
// ephemeral makes Save do nothing.
struct ProcessState
{
    std::string path;
    std::unique_ptr<DesktopPreferences> current;
    bool ephemeral = false;
};

ProcessState &processState()
{
    // A function-local static, constructed on first use.
    static ProcessState s;
    return s;
}

// Loads lazily: the path and the preferences are read once, on the first access after start or
// after ResetForTesting.
ProcessState &state()
{
    auto &s = processState();
    if (!s.current) {
        s.path = DesktopPreferences::FilePath();
        s.current = std::make_unique<DesktopPreferences>(DesktopPreferences::Load());
    }
    return s;
}

// The stored fields of each record, in the order they are written. Writing and reading both go
// through these lists, so a field is named in one place.
template<class Directory, class Visit>
requires std::same_as<std::remove_const_t<Directory>, RemoteDirectory>
void visitFields(Directory &d, Visit &&visit)
{
    // The template takes const and non-const records, so the same list serves writing and reading.
    // The requires clause keeps each overload to its own record type.
    visit("Location", d.Location);
    visit("Path", d.Path);
}

template<class Preferences, class Visit>
requires std::same_as<std::remove_const_t<Preferences>, DesktopPreferences>
void visitFields(Preferences &p, Visit &&visit)
{
    // This order is the key order in the written file. A field added here is both written and
    // read.
    visit("LocalDirectory", p.LocalDirectory);
    visit("RemoteDirectories", p.RemoteDirectories);
    visit("Theme", p.Theme);
    visit("Language", p.Language);
    visit("ToolbarOpen", p.ToolbarOpen);
    visit("Tiles", p.Tiles);
    visit("WindowWidth", p.WindowWidth);
    visit("WindowHeight", p.WindowHeight);
    visit("WindowLeft", p.WindowLeft);
    visit("WindowTop", p.WindowTop);
    visit("WindowMaximized", p.WindowMaximized);
    visit("LastPages", p.LastPages);
    visit("RecentConnections", p.RecentConnections);
    visit("AutomaticUpdates", p.AutomaticUpdates);
    visit("UpdatePolicyVersion", p.UpdatePolicyVersion);
    visit("UpdateIntervalHours", p.UpdateIntervalHours);
    visit("LastAutomaticUpdateAttemptUnix", p.LastAutomaticUpdateAttemptUnix);
}

void writeValue(base::json::Writer &w, bool value)
{
    w.boolean(value);
}

void writeValue(base::json::Writer &w, double value)
{
    w.number(value);
}

void writeValue(base::json::Writer &w, std::int64_t value)
{
    w.integer(value);
}

void writeValue(base::json::Writer &w, std::int32_t value)
{
    w.integer(value);
}

void writeValue(base::json::Writer &w, const std::string &value)
{
    w.string(value);
}

void writeValue(base::json::Writer &w, const RemoteDirectory &directory);

// Each value goes through its own writeValue, so a map of RemoteDirectory writes nested objects,
// keys in map order.
template<class T>
void writeValue(base::json::Writer &w, const OrderedMap<T> &map)
{
    w.beginObject();
    for (const auto &[key, value] : map) {
        w.key(key);
        writeValue(w, value);
    }
    w.endObject();
}

void writeValue(base::json::Writer &w, const std::vector<std::string> &list)
{
    w.beginArray();
    for (const auto &item : list)
        w.string(item);
    w.endArray();
}

// Absent values are written as null.
template<class T>
void writeValue(base::json::Writer &w, const std::optional<T> &value)
{
    if (value)
        writeValue(w, *value);
    else
        w.null();
}

template<class Record>
void writeObject(base::json::Writer &w, const Record &record)
{
    w.beginObject();
    // A generic lambda, because the fields have different types and each picks its own writeValue
    // overload.
    visitFields(record, [&w](std::string_view name, const auto &value) {
        w.key(name);
        writeValue(w, value);
    });
    w.endObject();
}

void writeValue(base::json::Writer &w, const RemoteDirectory &directory)
{
    writeObject(w, directory);
}

Outcome<void> readValue(Element e, bool &out)
{
    return desktopjson::ReadBool(e, out);
}

Outcome<void> readValue(Element e, double &out)
{
    return desktopjson::ReadDouble(e, out);
}

Outcome<void> readValue(Element e, std::int32_t &out)
{
    return desktopjson::ReadInt32(e, out);
}

Outcome<void> readValue(Element e, std::int64_t &out)
{
    return desktopjson::ReadInt64(e, out);
}

Outcome<void> readValue(Element e, std::optional<std::int32_t> &out)
{
    return desktopjson::ReadNullableInt32(e, out);
}

Outcome<void> readValue(Element e, std::optional<std::string> &out)
{
    return desktopjson::ReadNullableString(e, out);
}

Outcome<void> readStringMap(Element e, std::optional<OrderedMap<std::string>> &out);
Outcome<void> readDirectoryMap(Element e, std::optional<OrderedMap<RemoteDirectory>> &out);
Outcome<void> readStringList(Element e, std::optional<std::vector<std::string>> &out);

// The map and list readers take optionals, so a JSON null resets the field instead of failing.
Outcome<void> readValue(Element e, std::optional<OrderedMap<std::string>> &out)
{
    return readStringMap(e, out);
}

Outcome<void> readValue(Element e, std::optional<OrderedMap<RemoteDirectory>> &out)
{
    return readDirectoryMap(e, out);
}

Outcome<void> readValue(Element e, std::optional<std::vector<std::string>> &out)
{
    return readStringList(e, out);
}

// Reads the members of an object into record; keys match exactly, unknown keys are skipped.
template<class Record>
Outcome<void> readMembers(Element e, Record &record)
{
    // Each member's key is compared with every field name. An unknown key matches none and result
    // stays success, so it is skipped. A known key whose value has the wrong type fails the whole
    // read, and a repeated key ends with its last value.
    return desktopjson::ForEachMember(e, [&](std::string_view key, Element v) -> Outcome<void> {
        Outcome<void> result;
        visitFields(record, [&](std::string_view name, auto &target) {
            if (name == key)
                result = readValue(v, target);
        });
        return result;
    });
}

Outcome<void> readRemoteDirectory(Element e, RemoteDirectory &out)
{
    // The record is cleared first, so null gives an empty record and fields absent from the object
    // stay empty.
    out = {};
    if (e.is_null())
        return {};
    return readMembers(e, out);
}

Outcome<void> readStringMap(Element e, std::optional<OrderedMap<std::string>> &out)
{
    if (e.is_null()) {
        out.reset();
        return {};
    }
    OrderedMap<std::string> map;
    auto r = desktopjson::ForEachMember(e, [&](std::string_view key, Element v) -> Outcome<void> {
        std::optional<std::string> text;
        if (auto s = desktopjson::ReadNullableString(v, text); !s)
            return s;
        // Null entries are dropped, not stored: {"a":"x","b":null} yields only "a".
        if (text)
            map.Set(std::string(key), *text);
        return {};
    });
    if (!r)
        return r;
    out = std::move(map);
    return {};
}

Outcome<void> readDirectoryMap(Element e, std::optional<OrderedMap<RemoteDirectory>> &out)
{
    if (e.is_null()) {
        out.reset();
        return {};
    }
    OrderedMap<RemoteDirectory> map;
    auto r = desktopjson::ForEachMember(e, [&](std::string_view key, Element v) -> Outcome<void> {
        RemoteDirectory directory;
        if (auto s = readRemoteDirectory(v, directory); !s)
            return s;
        // A repeated key replaces the earlier entry in place, keeping its first position.
        map.Set(std::string(key), directory);
        return {};
    });
    if (!r)
        return r;
    out = std::move(map);
    return {};
}

Outcome<void> readStringList(Element e, std::optional<std::vector<std::string>> &out)
{
    if (e.is_null()) {
        out.reset();
        return {};
    }
    if (!e.is_array())
        return Fail(Unacceptable("array expected"));
    std::vector<std::string> list;
    simdjson::dom::array items;
    if (e.get(items) != simdjson::SUCCESS)
        return Fail(Unacceptable("array expected"));
    // Null items are skipped, and any other non-string item fails the whole list.
    for (Element item : items) {
        std::optional<std::string> text;
        if (auto s = desktopjson::ReadNullableString(item, text); !s)
            return s;
        if (text)
            list.push_back(std::move(*text));
    }
    out = std::move(list);
    return {};
}

bool readFile(const std::string &path, std::string &out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[16384];
    ssize_t n;
    // The loop ends on 0 (end of file) or a negative error. Only a clean end counts as success,
    // and on failure LoadFrom uses defaults.
    while ((n = base::ReadRetrying(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    const bool ok = n == 0;
    ::close(fd);
    return ok;
}

} // namespace

DesktopPreferences DesktopPreferences::Defaults()
{
    DesktopPreferences p;
    p.LocalDirectory = QDir::homePath().toStdString();
    p.RemoteDirectories = OrderedMap<RemoteDirectory> {};
    p.Theme = "auto";
    p.Language = "auto";
    p.LastPages = OrderedMap<std::string> {};
    p.RecentConnections = std::vector<std::string> {};
    return p;
}

std::string DesktopPreferences::EffectiveLanguage() const
{
    // Only "pl" or "en" count as a choice. "auto", null or anything else follow the system locale:
    // a Polish locale gives "pl" and every other language gives "en".
    if (Language && (*Language == "pl" || *Language == "en"))
        return *Language;
    return QLocale().language() == QLocale::Polish ? "pl" : "en";
}

bool DesktopPreferences::MigrateUpdatePolicy()
{
    // Runs once. Afterwards UpdatePolicyVersion is 1 and later calls return false, so true tells
    // the caller the values changed.
    if (UpdatePolicyVersion > 0)
        return false;
    AutomaticUpdates = true;
    UpdatePolicyVersion = 1;
    UpdateIntervalHours = 12;
    return true;
}

std::string DesktopPreferences::ToJson() const
{
    std::string out;
    base::json::Writer w(out);
    writeObject(w, *this);
    return out;
}

Outcome<DesktopPreferences> DesktopPreferences::FromJson(std::string_view text)
{
    // Starting from Defaults means missing keys keep their defaults, and a document that is just
    // null yields the defaults unchanged.
    DesktopPreferences p = Defaults();
    auto r = desktopjson::ParseDocument(text, [&](Element root) -> Outcome<void> {
        if (root.is_null())
            return {};
        return readMembers(root, p);
    });
    if (!r)
        return Fail(r.error());
    return p;
}

std::string DesktopPreferences::FilePath()
{
    return platform::configHome() + "/HalcyraRemote/desktop-ui.json";
}

DesktopPreferences DesktopPreferences::LoadFrom(const std::string &path)
{
    std::string text;
    if (!readFile(path, text))
        return Defaults();
    auto p = FromJson(text);
    // A read or parse failure gives defaults, not an error.
    return p ? std::move(*p) : Defaults();
}

DesktopPreferences DesktopPreferences::Load()
{
    return LoadFrom(FilePath());
}

bool DesktopPreferences::SaveTo(const std::string &path) const
{
    const auto slash = path.find_last_of('/');
    // A path without a folder part, or directly under "/", needs no folder created.
    if (slash != std::string::npos && slash > 0) {
        const QString folder = QString::fromStdString(path.substr(0, slash));
        if (!QDir().mkpath(folder))
            return false;
    }
    // A file the user made read-only stays as it is, as on the systems whose behaviour users
    // expect here. Saves at the same moment each write a file of their own: one of them wins whole.
    return static_cast<bool>(
        base::WritePrivate(path, ToJson(), {.mode = 0600, .keepReadOnlyTarget = true}));
}

DesktopPreferences &DesktopPreferences::Current()
{
    // The reference stays valid until ResetForTesting destroys the object.
    return *state().current;
}

void DesktopPreferences::Save()
{
    auto &s = state();
    if (s.ephemeral)
        return;
    s.current->SaveTo(s.path);
}

void DesktopPreferences::UseEphemeral()
{
    auto &s = state();
    // The values are replaced in place, so references already taken from Current() see the
    // defaults.
    s.ephemeral = true;
    *s.current = Defaults();
}

#ifdef HALCYRA_TESTING
void DesktopPreferences::ResetForTesting()
{
    auto &s = processState();
    // Only current is dropped. path is set again by the next state() call.
    s.current.reset();
    s.ephemeral = false;
}
#endif

} // namespace desktop
