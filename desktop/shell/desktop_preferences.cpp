#include "desktop/shell/desktop_preferences.h"

#include "internal/base/atomic_file.h"
#include "internal/base/fd_io.h"
#include "internal/base/json.h"
#include "internal/platform/folders.h"

#include <QDir>
#include <QLocale>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop {

using desktopjson::Element;
using desktopjson::Unacceptable;

namespace {

struct ProcessState
{
    std::string path;
    std::unique_ptr<DesktopPreferences> current;
    bool ephemeral = false;
};

ProcessState &processState()
{
    static ProcessState s;
    return s;
}

ProcessState &state()
{
    auto &s = processState();
    if (!s.current) {
        s.path = DesktopPreferences::FilePath();
        s.current = std::make_unique<DesktopPreferences>(DesktopPreferences::Load());
    }
    return s;
}

void writeNullableString(
    base::json::Writer &w, std::string_view name, const std::optional<std::string> &value)
{
    w.key(name);
    if (value)
        w.string(*value);
    else
        w.null();
}

void writeNullableInt(
    base::json::Writer &w, std::string_view name, const std::optional<std::int32_t> &value)
{
    w.key(name);
    if (value)
        w.integer(*value);
    else
        w.null();
}

Outcome<void> readRemoteDirectory(Element e, RemoteDirectory &out)
{
    out = {};
    if (e.is_null())
        return {};
    return desktopjson::ForEachMember(e, [&](std::string_view key, Element v) -> Outcome<void> {
        if (key == "Location")
            return desktopjson::ReadNullableString(v, out.Location);
        if (key == "Path")
            return desktopjson::ReadNullableString(v, out.Path);
        return {};
    });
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
    if (Language && (*Language == "pl" || *Language == "en"))
        return *Language;
    return QLocale().language() == QLocale::Polish ? "pl" : "en";
}

bool DesktopPreferences::MigrateUpdatePolicy()
{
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
    w.beginObject();
    writeNullableString(w, "LocalDirectory", LocalDirectory);
    w.key("RemoteDirectories");
    if (RemoteDirectories) {
        w.beginObject();
        for (const auto &[device, directory] : *RemoteDirectories) {
            w.key(device);
            w.beginObject();
            writeNullableString(w, "Location", directory.Location);
            writeNullableString(w, "Path", directory.Path);
            w.endObject();
        }
        w.endObject();
    } else {
        w.null();
    }
    writeNullableString(w, "Theme", Theme);
    writeNullableString(w, "Language", Language);
    w.field("ToolbarOpen", ToolbarOpen);
    w.field("Tiles", Tiles);
    w.field("WindowWidth", WindowWidth);
    w.field("WindowHeight", WindowHeight);
    writeNullableInt(w, "WindowLeft", WindowLeft);
    writeNullableInt(w, "WindowTop", WindowTop);
    w.field("WindowMaximized", WindowMaximized);
    w.key("LastPages");
    if (LastPages) {
        w.beginObject();
        for (const auto &[scope, page] : *LastPages) {
            w.key(scope);
            w.string(page);
        }
        w.endObject();
    } else {
        w.null();
    }
    w.key("RecentConnections");
    if (RecentConnections) {
        w.beginArray();
        for (const auto &id : *RecentConnections)
            w.string(id);
        w.endArray();
    } else {
        w.null();
    }
    w.field("AutomaticUpdates", AutomaticUpdates);
    w.field("UpdatePolicyVersion", UpdatePolicyVersion);
    w.field("UpdateIntervalHours", UpdateIntervalHours);
    w.field("LastAutomaticUpdateAttemptUnix", LastAutomaticUpdateAttemptUnix);
    w.endObject();
    return out;
}

Outcome<DesktopPreferences> DesktopPreferences::FromJson(std::string_view text)
{
    DesktopPreferences p = Defaults();
    auto r = desktopjson::ParseDocument(text, [&](Element root) -> Outcome<void> {
        if (root.is_null())
            return {};
        return desktopjson::ForEachMember(
            root, [&](std::string_view key, Element v) -> Outcome<void> {
                if (key == "LocalDirectory")
                    return desktopjson::ReadNullableString(v, p.LocalDirectory);
                if (key == "RemoteDirectories")
                    return readDirectoryMap(v, p.RemoteDirectories);
                if (key == "Theme")
                    return desktopjson::ReadNullableString(v, p.Theme);
                if (key == "Language")
                    return desktopjson::ReadNullableString(v, p.Language);
                if (key == "ToolbarOpen")
                    return desktopjson::ReadBool(v, p.ToolbarOpen);
                if (key == "Tiles")
                    return desktopjson::ReadBool(v, p.Tiles);
                if (key == "WindowWidth")
                    return desktopjson::ReadDouble(v, p.WindowWidth);
                if (key == "WindowHeight")
                    return desktopjson::ReadDouble(v, p.WindowHeight);
                if (key == "WindowLeft")
                    return desktopjson::ReadNullableInt32(v, p.WindowLeft);
                if (key == "WindowTop")
                    return desktopjson::ReadNullableInt32(v, p.WindowTop);
                if (key == "WindowMaximized")
                    return desktopjson::ReadBool(v, p.WindowMaximized);
                if (key == "LastPages")
                    return readStringMap(v, p.LastPages);
                if (key == "RecentConnections")
                    return readStringList(v, p.RecentConnections);
                if (key == "AutomaticUpdates")
                    return desktopjson::ReadBool(v, p.AutomaticUpdates);
                if (key == "UpdatePolicyVersion")
                    return desktopjson::ReadInt32(v, p.UpdatePolicyVersion);
                if (key == "UpdateIntervalHours")
                    return desktopjson::ReadInt32(v, p.UpdateIntervalHours);
                if (key == "LastAutomaticUpdateAttemptUnix")
                    return desktopjson::ReadInt64(v, p.LastAutomaticUpdateAttemptUnix);
                return {};
            });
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
    return p ? std::move(*p) : Defaults();
}

DesktopPreferences DesktopPreferences::Load()
{
    return LoadFrom(FilePath());
}

bool DesktopPreferences::SaveTo(const std::string &path) const
{
    const auto slash = path.find_last_of('/');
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
    s.ephemeral = true;
    *s.current = Defaults();
}

#ifdef HALCYRA_TESTING
void DesktopPreferences::ResetForTesting()
{
    auto &s = processState();
    s.current.reset();
    s.ephemeral = false;
}
#endif

} // namespace desktop
