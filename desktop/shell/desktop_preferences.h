#pragma once

// The application's own settings for the user, kept in "desktop-ui.json" under the roaming
// application-data folder and shared by every server. One process-wide instance, Current(),
// is loaded on first use; callers change its members and call Save().
//
// Threads: the user-interface thread only. Failures never reach callers: a missing or damaged
// file gives the defaults, a failed save keeps the change in memory for the next Save().

#include "desktop/shell/desktop_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

// The file window's last place on one remote computer: the location it had selected and the
// folder within it ("." for the location's top).
struct RemoteDirectory
{
    std::optional<std::string> Location;
    std::optional<std::string> Path;
    bool operator==(const RemoteDirectory &) const = default;
};

class DesktopPreferences
{
public:
    // Members in the order the file writes them; the key is the member's name.
    std::optional<std::string> LocalDirectory;
    std::optional<OrderedMap<RemoteDirectory>> RemoteDirectories;
    std::optional<std::string> Theme;
    std::optional<std::string> Language;
    bool ToolbarOpen = true;
    bool Tiles = false;
    double WindowWidth = 1100.0;
    double WindowHeight = 760.0;
    std::optional<std::int32_t> WindowLeft;
    std::optional<std::int32_t> WindowTop;
    bool WindowMaximized = false;
    std::optional<OrderedMap<std::string>> LastPages;
    std::optional<std::vector<std::string>> RecentConnections;
    bool AutomaticUpdates = true;
    std::int32_t UpdatePolicyVersion = 0;
    std::int32_t UpdateIntervalHours = 12;
    std::int64_t LastAutomaticUpdateAttemptUnix = 0;

    // The defaults: the profile folder, "auto" theme and language, empty maps and list.
    static DesktopPreferences Defaults();

    // "pl" or "en": Language when it is exactly one of them, else the user-interface locale.
    std::string EffectiveLanguage() const;
    // Moves settings that predate the update defaults onto them; true when it changed them.
    bool MigrateUpdatePolicy();

    // The contract.
    std::string ToJson() const;
    // The JSON literal null gives the defaults; anything unacceptable is a Json failure.
    static Outcome<DesktopPreferences> FromJson(std::string_view text);

    // The process-wide instance, loaded from FilePath() on first use.
    static DesktopPreferences &Current();
    static std::string FilePath();
    static DesktopPreferences Load();
    static void Save();
    static void UseEphemeral();

    // Reads a file; unreadable or unacceptable text gives the defaults.
    static DesktopPreferences LoadFrom(const std::string &path);
    // Writes path + ".next" completely, then moves it over path, holding an exclusive lock on
    // the ".next" file throughout, so that saves of several processes never mix. False when it
    // could not.
    bool SaveTo(const std::string &path) const;

#ifdef HALCYRA_TESTING
    // Forgets the process-wide instance so that the next Current() loads again.
    static void ResetForTesting();
#endif
};

} // namespace desktop
