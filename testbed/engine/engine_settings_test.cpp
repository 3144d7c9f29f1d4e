/*
 * Checks the settings parsers: fault lists with padding and empty entries, video specs at and
 * beyond their limits or badly formed, and that the host and client builders each take only their
 * own variables from a map-backed EnvLookup.
 */
#include "testbed/engine/engine_settings.h"

#include <gtest/gtest.h>

#include <map>

namespace testbed {
namespace {

TEST(EngineSettings, FaultLists)
{
    // The list has leading and trailing spaces and an empty ",," entry, to show that both are
    // tolerated.
    auto all = ParseFaults(
        " no-auth,exit-early ,, error-event,flood,wrong-access-code,silent-hello,closed-input,"
        "lingering-output");
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->noAuth && all->exitEarly && all->errorEvent && all->flood
        && all->wrongAccessCode && all->silentHello && all->closedInput && all->lingeringOutput);

    auto none = ParseFaults("");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->noAuth || none->exitEarly || none->errorEvent || none->flood
        || none->wrongAccessCode || none->silentHello || none->closedInput
        || none->lingeringOutput);

    // "no_auth" has an underscore, so the whole list fails even though "flood" is valid; the error
    // names only the unknown entry.
    auto typo = ParseFaults("flood,no_auth");
    ASSERT_FALSE(typo);
    EXPECT_EQ(typo.error().text(), "unknown fault no_auth");
}

TEST(EngineSettings, VideoSpecs)
{
    struct Case
    {
        const char *text;
        bool ok;
        int width, height, fps;
    };
    // The cases cover both ends of each range, an odd width, a width and an fps out of range, a
    // missing rate, trailing text, an empty width and '@' before 'x'.
    const Case cases[] = {
        {"320x240@10", true, 320, 240, 10},
        {"2x2@1", true, 2, 2, 1},
        {"640x480@60", true, 640, 480, 60},
        {"642x480@10", false},
        {"321x240@10", false},
        {"320x240@0", false},
        {"320x240", false},
        {"320x240@10fps", false},
        {"x240@10", false},
        {"320@10x240", false},
    };
    for (const Case &c : cases) {
        // SCOPED_TRACE tags any failure with the spec text, since all cases run in one loop.
        SCOPED_TRACE(c.text);
        auto video = ParseVideo(c.text);
        // ASSERT stops at the first mismatch, so the fields are read only from a successful
        // result.
        ASSERT_EQ(bool(video), c.ok);
        if (c.ok) {
            EXPECT_EQ(video->width, c.width);
            EXPECT_EQ(video->height, c.height);
            EXPECT_EQ(video->fps, c.fps);
        }
    }
}

TEST(EngineSettings, EachEngineReadsItsOwnVariables)
{
    const std::map<std::string, std::string> env = {
        {"BRISKO_HOST_FAULT", "flood"},
        {"BRISKO_CLIENT_FAULT", "no-auth"},
        {"BRISKO_HOST_INPUT_LOG", "input.jsonl"},
        {"BRISKO_HOST_CLIPBOARD", "zażółć"},
        {"BRISKO_HOST_VIDEO", "64x48@5"},
    };
    // Names missing from the map give nullopt, as ProcessEnvironment does for unset variables.
    const EnvLookup lookup = [&env](const char *name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    auto host = HostSettingsFrom(lookup);
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->faults.flood);
    EXPECT_FALSE(host->faults.noAuth);
    EXPECT_EQ(host->inputLog, "input.jsonl");
    EXPECT_EQ(host->clipboard, "zażółć");
    EXPECT_EQ(host->video.width, 64);
    auto client = ClientSettingsFrom(lookup);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->faults.noAuth);
    EXPECT_FALSE(client->faults.flood);

    // Only the video variable is set, to a value with neither 'x' nor '@', so the failure can come
    // only from ParseVideo.
    const EnvLookup bad = [](const char *name) -> std::optional<std::string> {
        if (std::string_view(name) == "BRISKO_HOST_VIDEO")
            return "huge";
        return std::nullopt;
    };
    EXPECT_FALSE(HostSettingsFrom(bad));
}

} // namespace
} // namespace testbed
