#pragma once

// The update decisions of the main window, without widgets: the effective check interval, the
// visibility asked of the service, when an offered update may be installed on its own, and
// which earlier versions the update flyout offers.
//
// Stateless; any thread.

#include "internal/base/json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace desktop::updates {

// The interval choices of the picker, in its order.
inline constexpr std::int32_t kIntervals[] = {2, 6, 12, 24};

// The stored interval when it is one of the choices, else 12.
std::int32_t EffectiveInterval(std::int32_t stored);
// The picker position of an interval (a stored 5 selects "12 h").
int IntervalIndex(std::int32_t stored);
// The interval of a picker position, the position clamped to the choices.
std::int32_t IntervalAt(int index);

// The host state says the installed service updates the installation.
bool ServiceUpdatesSupported(const base::json::Value &host);
bool HostUpdateReconnectSupported(const base::json::Value &host);
// The "value" of the "update-start" host action.
std::string ServiceUpdateMode(const base::json::Value &host, bool automatic);

// Everything an automatic installation waits for; each member must hold.
struct AutomaticConditions
{
    bool automaticUpdates = false;
    bool serviceUpdatesSupported = false;
    std::int64_t nowUnix = 0;
    std::int64_t lastAttemptUnix = 0;
    std::int32_t intervalHours = 12;
    bool updating = false;
    bool installing = false;
    bool quitting = false;
    bool connectBusy = false;
    bool windowActive = false;
    bool ownsOpenWindow = false;
    bool connectPending = false;
    bool hostConnected = false;
    bool sessionWindowOpen = false;
};
bool CanAutomaticallyUpdate(const AutomaticConditions &c);

struct Offer
{
    std::int64_t build = 0;
    std::string version;
};
// The earlier versions of an "update-versions" list: the first entry (the current release)
// skipped, at most the next 10, objects only.
std::vector<Offer> EarlierVersions(const base::json::Value &list);

} // namespace desktop::updates
