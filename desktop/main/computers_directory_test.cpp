/*
 * Tests the computer directory's pure functions from JSON inputs. It covers presence lookup, list
 * order and stability, search and filter, which inputs change a row signature, and the width
 * thresholds of rows and tiles on both sides of each boundary. The helpers build contacts with an
 * optional name and pull out IDs to compare orders.
 */
#include "desktop/main/computers_directory.h"

#include <gtest/gtest.h>

namespace desktop::directory {
namespace {

using Value = base::json::Value;

// Leaves out "name" entirely when none is given, which the ordering treats differently from an
// empty name.
Value contact(const char *id, const char *name = nullptr)
{
    Value c {{"id", id}};
    if (name)
        c["name"] = name;
    return c;
}

std::vector<std::string> ids(const std::vector<Value> &list)
{
    std::vector<std::string> out;
    for (const Value &c : list)
        out.push_back(c["id"].get<std::string>());
    return out;
}

TEST(ComputersDirectory, PresenceReadsOnlyTrueAsTrue)
{
    // Device "3" has a string rather than true, and "busy" is an array rather than an object, so
    // both read false.
    const Value presence = {{"devices", {{"1", true}, {"2", true}, {"3", "yes"}}},
        {"paused", {{"2", true}}}, {"busy", Value::array()}};
    EXPECT_TRUE(PresenceOf(presence, "1").Active());
    EXPECT_FALSE(PresenceOf(presence, "2").Active()) << "paused";
    EXPECT_TRUE(PresenceOf(presence, "2").online);
    EXPECT_FALSE(PresenceOf(presence, "3").online) << "not a boolean";
    EXPECT_FALSE(PresenceOf(presence, "4").online);
    EXPECT_FALSE(PresenceOf(presence, "1").busy) << "busy not an object";
    EXPECT_FALSE(PresenceOf(Value(), "1").online);
}

TEST(ComputersDirectory, OrderIsActiveThenNameIgnoringCaseThenIdAndStable)
{
    // The non-object entry is dropped from the result, so seven IDs come back from eight inputs.
    const Value contacts = Value::array({contact("000000000005", "beta"),
        contact("000000000004", "Alfa"), contact("000000000003", "alfa"),
        contact("000000000009", "Zeta"), contact("000000000001"), Value("not an object"),
        contact("000000000002", "paused"), contact("000000000008", "Zeta")});
    const Value presence = {{"devices", {{"000000000009", true}, {"000000000002", true}}},
        {"paused", {{"000000000002", true}}}};
    // 9 is the only active entry; 1 has no name; alfa/Alfa tie ignoring case and order by ID 3
    // then 4; 2 is online but paused so it sorts by name among the inactive; the two Zeta entries
    // split, since 9 is active.
    EXPECT_EQ(ids(Ordered(contacts, presence)),
        (std::vector<std::string> {"000000000009", "000000000001", "000000000003", "000000000004",
            "000000000005", "000000000002", "000000000008"}))
        << "online first; an absent name before every name; equal names by ID; paused is "
           "offline";
    // Both entries have the same ID and name, so only stable sorting keeps n = 1 before n = 2.
    const Value same = Value::array({Value {{"id", "1"}, {"name", "a"}, {"n", 1}},
        Value {{"id", "1"}, {"name", "a"}, {"n", 2}}});
    const auto kept = Ordered(same, Value::object());
    EXPECT_EQ(kept[0]["n"], 1);
    EXPECT_EQ(kept[1]["n"], 2);
}

TEST(ComputersDirectory, SearchAndFilter)
{
    struct Case
    {
        Value contact;
        const char *search;
        bool matches;
    };
    // ID matches are exact substrings and are not split on spaces; name matches ignore case, also
    // for non-ASCII letters.
    const Case cases[] = {
        {contact("111122223333", "Biuro"), "", true},
        {contact("111122223333", "Biuro"), "1234", false},
        {contact("111123423333", "Biuro"), "1234", true},
        {contact("111122223333", "Biuro"), "biu", true},
        {contact("111122223333", "BIURO"), "iur", true},
        {contact("111122223333"), "2222", true},
        {contact("111122223333", "Dom"), "1111 2222", false},
        {contact("111122223333", "Łódź"), "łÓ", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.search);
        EXPECT_EQ(Matches(c.contact, QString::fromUtf8(c.search)), c.matches);
    }
    // Presence fields are online, paused, busy in that order.
    const Presence online {true, false, false}, paused {true, true, false},
        busy {true, false, true}, offline {};
    EXPECT_TRUE(PassesFilter(1, online));
    EXPECT_TRUE(PassesFilter(1, busy)) << "busy plays no part";
    EXPECT_FALSE(PassesFilter(1, paused));
    EXPECT_TRUE(PassesFilter(2, paused));
    EXPECT_TRUE(PassesFilter(2, offline));
    EXPECT_FALSE(PassesFilter(2, online));
    for (int index : {0, 3, -1})
        EXPECT_TRUE(PassesFilter(index, offline));
}

TEST(ComputersDirectory, SignatureFollowsWhatTheControlShowsOnly)
{
    const Value c = contact("111122223333", "Biuro");
    const Value presence = {{"devices", {{"111122223333", true}}}};
    // Only "os" is a technical key here; cpu, memory_used and "at" are readings that must not
    // change the signature.
    const Value metrics = {{"os", "Windows"}, {"cpu", 10}, {"memory_used", 5}, {"at", 1}};
    const std::string base = Signature(c, presence, "admin", "", metrics);
    Value busier = metrics;
    busier["cpu"] = 90;
    busier["memory_used"] = 7;
    busier["uptime"] = 100;
    busier["at"] = 2;
    EXPECT_EQ(Signature(c, presence, "admin", "", busier), base) << "loads change in place";
    Value renamed = c;
    renamed["name"] = "Dom";
    Value extra = c;
    extra["note"] = 1;
    Value system = metrics;
    system["os_version"] = "11";
    // Paused set to false differs from paused absent because the raw JSON value is part of the
    // signature.
    const Value paused
        = {{"devices", {{"111122223333", true}}}, {"paused", {{"111122223333", false}}}};
    // Each variant changes one input that the control shows, and each must give a different
    // signature.
    for (const std::string &other : {Signature(renamed, presence, "admin", "", metrics),
             Signature(extra, presence, "admin", "", metrics),
             Signature(c, Value::object(), "admin", "", metrics),
             Signature(c, paused, "admin", "", metrics),
             Signature(c, presence, "member", "", metrics),
             Signature(c, presence, "admin", "client_1", metrics),
             Signature(c, presence, "admin", "", system),
             Signature(c, presence, "admin", "", Value())})
        EXPECT_NE(other, base);
}

TEST(ComputersDirectory, RowModesAndTileFitFromBothSides)
{
    struct Row
    {
        int width, mode;
        bool avatar;
    };
    // Each width sits just below or at a threshold: 680 and 1240 for the mode, 820 for the avatar.
    for (const Row &r : {Row {0, 0, false}, Row {679, 0, false}, Row {680, 1, false},
             Row {819, 1, false}, Row {820, 1, true}, Row {1239, 1, true}, Row {1240, 2, true}}) {
        SCOPED_TRACE(r.width);
        EXPECT_EQ(RowMode(r.width), r.mode);
        EXPECT_EQ(RowAvatarVisible(r.width), r.avatar);
    }
    struct Tile
    {
        int parent, width;
        bool details, status, buttons;
        int preview, card;
    };
    // Parent widths are chosen so the tile width (parent - 12) lands on each threshold: 260
    // status, 250 details, 220 buttons, and the 120 floor.
    const Tile tiles[] = {
        {-1, 288, true, true, true, 155, 480},
        {500, 300, true, true, true, 155, 480},
        {312, 300, true, true, true, 155, 480},
        {272, 260, true, true, true, 155, 480},
        {271, 259, true, false, true, 155, 480},
        {262, 250, true, false, true, 155, 480},
        {261, 249, false, false, true, 90, 230},
        {232, 220, false, false, true, 90, 230},
        {231, 219, false, false, false, 90, 230},
        {50, 120, false, false, false, 90, 230},
    };
    for (const Tile &c : tiles) {
        SCOPED_TRACE(c.parent);
        const TileFit fit = FitTile(c.parent);
        EXPECT_EQ(fit.width, c.width);
        EXPECT_EQ(fit.details, c.details);
        EXPECT_EQ(fit.status, c.status);
        EXPECT_EQ(fit.buttons, c.buttons);
        EXPECT_EQ(fit.previewMinimum, c.preview);
        EXPECT_EQ(fit.cardMinimum, c.card);
    }
}

} // namespace
} // namespace desktop::directory
