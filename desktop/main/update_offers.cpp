/*
 * Computes the update decisions: interval choices mapped to and from picker positions with 12
 * hours as the fallback, service capabilities read from host-state flags, the mode text of an
 * update request, the gate for automatic installation and the list of earlier versions.
 * ServiceUpdateMode builds on HostUpdateReconnectSupported, which builds on
 * ServiceUpdatesSupported; the other functions stand alone.
 */
#include "desktop/main/update_offers.h"

#include <algorithm>
#include <cmath>

namespace desktop::updates {

using Value = base::json::Value;
using base::json::FlagOf;
using base::json::TextOf;

std::int32_t EffectiveInterval(std::int32_t stored)
{
    for (std::int32_t hours : kIntervals) {
        if (hours == stored)
            return stored;
    }
    return 12;
}

int IntervalIndex(std::int32_t stored)
{
    const std::int32_t hours = EffectiveInterval(stored);
    for (int i = 0; i < 4; ++i) {
        if (kIntervals[i] == hours)
            return i;
    }
    return 2;
}

std::int32_t IntervalAt(int index)
{
    // Positions out of range are clamped: -1 gives 2 hours and 9 gives 24.
    return kIntervals[std::clamp(index, 0, 3)];
}

bool ServiceUpdatesSupported(const Value &host)
{
    return FlagOf(host, "service") && FlagOf(host, "update_supported");
}

bool HostUpdateReconnectSupported(const Value &host)
{
    return ServiceUpdatesSupported(host) && FlagOf(host, "update_reconnect_supported");
}

std::string ServiceUpdateMode(const Value &host, bool automatic)
{
    const bool visibility = FlagOf(host, "update_visibility_supported");
    // An automatic request asks only for "background", and for nothing when the host has no
    // visibility support; a manual one prefers "show-reconnect".
    if (automatic)
        return visibility ? "background" : "";
    if (HostUpdateReconnectSupported(host))
        return "show-reconnect";
    return visibility ? "show" : "";
}

bool CanAutomaticallyUpdate(const AutomaticConditions &c)
{
    // The interval is multiplied in 64 bits, and an attempt exactly one interval after the
    // previous one passes because of >=.
    return c.automaticUpdates && c.serviceUpdatesSupported
        && c.nowUnix - c.lastAttemptUnix >= std::int64_t(c.intervalHours) * 3600 && !c.updating
        && !c.installing && !c.quitting && !c.connectBusy && !c.windowActive && !c.ownsOpenWindow
        && !c.connectPending && !c.hostConnected && !c.sessionWindowOpen;
}

std::vector<Offer> EarlierVersions(const Value &list)
{
    std::vector<Offer> out;
    if (!list.is_array())
        return out;
    // Starting at 1 skips the current release, and i <= 10 stops after the entries at positions 1
    // to 10. A non-object still uses up its position.
    for (std::size_t i = 1; i < list.size() && i <= 10; ++i) {
        const Value &entry = list[i];
        if (!entry.is_object())
            continue;
        Offer offer;
        auto build = entry.find("build");
        if (build != entry.end() && build->is_number()) {
            const double b = build->get<double>();
            // A non-finite build reads 0, as does a missing or non-numeric one; a finite value is
            // truncated toward zero.
            offer.build = std::isfinite(b) ? std::int64_t(b) : 0;
        }
        offer.version = TextOf(entry, "version");
        out.push_back(std::move(offer));
    }
    return out;
}

} // namespace desktop::updates
