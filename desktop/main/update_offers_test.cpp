/*
 * Checks the update decisions with table cases: interval fallback and picker clamping, service
 * mode and support for each combination of host flags in automatic and manual requests, the
 * automatic-install gate by breaking one condition at a time from a passing state, and the
 * trimming of the earlier-versions list.
 */
#include "desktop/main/update_offers.h"

#include <gtest/gtest.h>

namespace desktop::updates {
namespace {

using Value = base::json::Value;

TEST(UpdateOffersTest, IntervalsOutsideTheChoicesAreTwelveHours)
{
    struct Case
    {
        std::int32_t stored;
        std::int32_t effective;
        int index;
    };
    // Stored values 5, 0, -1 and 48 are not choices, so each gives 12 hours at position 2.
    for (const Case c : {Case {2, 2, 0}, Case {6, 6, 1}, Case {12, 12, 2}, Case {24, 24, 3},
             Case {5, 12, 2}, Case {0, 12, 2}, Case {-1, 12, 2}, Case {48, 12, 2}}) {
        EXPECT_EQ(EffectiveInterval(c.stored), c.effective) << c.stored;
        EXPECT_EQ(IntervalIndex(c.stored), c.index) << c.stored;
    }
    for (auto [index, hours] : {std::pair {-1, 2}, {0, 2}, {1, 6}, {2, 12}, {3, 24}, {9, 24}})
        EXPECT_EQ(IntervalAt(index), hours) << index;
}

TEST(UpdateOffersTest, ServiceModeByWhoAsksAndWhatTheServiceCan)
{
    // Each host state adds one flag to the previous one. The portable host keeps every flag but
    // has "service" false, so reconnect is not offered and a manual request falls back to "show".
    const Value plain = {{"service", true}, {"update_supported", true}};
    Value visible = plain;
    visible["update_visibility_supported"] = true;
    Value reconnect = visible;
    reconnect["update_reconnect_supported"] = true;
    Value reconnectOnly = plain;
    reconnectOnly["update_reconnect_supported"] = true;
    Value portable = reconnect;
    portable["service"] = false;
    struct Case
    {
        const char *name;
        Value host;
        const char *automatic;
        const char *manual;
        bool supported;
    };
    const Case cases[] = {
        {"no visibility", plain, "", "", true},
        {"visibility", visible, "background", "show", true},
        {"reconnect", reconnect, "background", "show-reconnect", true},
        {"reconnect without visibility", reconnectOnly, "", "show-reconnect", true},
        {"portable host", portable, "background", "show", false},
        {"empty state", Value::object(), "", "", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ServiceUpdateMode(c.host, true), c.automatic) << c.name;
        EXPECT_EQ(ServiceUpdateMode(c.host, false), c.manual) << c.name;
        EXPECT_EQ(ServiceUpdatesSupported(c.host), c.supported) << c.name;
    }
}

// Every condition alone keeps an automatic update from starting.
TEST(UpdateOffersTest, AutomaticUpdateNeedsEveryCondition)
{
    // The ready state sits exactly 12 hours after the last attempt, the boundary that still
    // passes; moving the attempt one second later makes it fail.
    AutomaticConditions ready;
    ready.automaticUpdates = true;
    ready.serviceUpdatesSupported = true;
    ready.nowUnix = 100000;
    ready.lastAttemptUnix = 100000 - 12 * 3600;
    ready.intervalHours = 12;
    ASSERT_TRUE(CanAutomaticallyUpdate(ready)) << "exactly one interval after the last attempt";
    struct Case
    {
        const char *name;
        // A plain function pointer is enough because lambdas without captures convert to it.
        void (*falsify)(AutomaticConditions &);
    };
    const Case cases[] = {
        {"automatic updates off", [](AutomaticConditions &c) { c.automaticUpdates = false; }},
        {"no service updates", [](AutomaticConditions &c) { c.serviceUpdatesSupported = false; }},
        {"attempted a second too recently", [](AutomaticConditions &c) { c.lastAttemptUnix += 1; }},
        {"updating", [](AutomaticConditions &c) { c.updating = true; }},
        {"installing the agent", [](AutomaticConditions &c) { c.installing = true; }},
        {"quitting", [](AutomaticConditions &c) { c.quitting = true; }},
        {"connect button busy", [](AutomaticConditions &c) { c.connectBusy = true; }},
        {"window active", [](AutomaticConditions &c) { c.windowActive = true; }},
        {"a dialog open", [](AutomaticConditions &c) { c.ownsOpenWindow = true; }},
        {"a connection pending", [](AutomaticConditions &c) { c.connectPending = true; }},
        {"someone controls this computer", [](AutomaticConditions &c) { c.hostConnected = true; }},
        {"a session window open", [](AutomaticConditions &c) { c.sessionWindowOpen = true; }},
    };
    for (const Case &c : cases) {
        // Each case starts from a fresh copy of the passing state, so only one condition differs.
        AutomaticConditions changed = ready;
        c.falsify(changed);
        EXPECT_FALSE(CanAutomaticallyUpdate(changed)) << c.name;
    }
}

TEST(UpdateOffersTest, EarlierVersionsSkipTheCurrentOneAndStopAtTen)
{
    // Entry i gets build 100 - i, so the current release is 100 and the earlier ones count down
    // from 99.
    auto list = [](int entries) {
        Value out = Value::array();
        for (int i = 0; i < entries; ++i)
            out.push_back(
                Value {{"version", "1.0." + std::to_string(100 - i)}, {"build", 100 - i}});
        return out;
    };
    EXPECT_TRUE(EarlierVersions(list(1)).empty());
    const auto two = EarlierVersions(list(2));
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].build, 99);
    EXPECT_EQ(two[0].version, "1.0.99");
    const auto fifteen = EarlierVersions(list(15));
    ASSERT_EQ(fifteen.size(), 10u);
    EXPECT_EQ(fifteen.front().build, 99) << "the second entry first";
    EXPECT_EQ(fifteen.back().build, 90) << "the eleventh entry last";
    // The first entry is skipped even though it is an object, and the second is not an object, so
    // nothing is offered.
    EXPECT_TRUE(EarlierVersions(Value::array({Value {{"build", 5}}, Value(3)})).empty());
    // An entry without "version" still gives an offer, with an empty version.
    const auto unnamed = EarlierVersions(Value::array({Value::object(), Value {{"build", 7}}}));
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0].version, "");
    EXPECT_TRUE(EarlierVersions(Value::object()).empty());
}

} // namespace
} // namespace desktop::updates
