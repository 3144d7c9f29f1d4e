/*
 * Tests ControllerLabel's cleaning rules case by case. It checks that a reader racing a writer
 * only ever sees one of two whole labels. It also checks that a Context shares the label object
 * itself, so a later Set shows through it.
 */
#include "internal/controllerlabel/controller_label.h"

#include <gtest/gtest.h>

#include <thread>

namespace controllerlabel {
namespace {

std::string repeat(std::string_view text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

TEST(ControllerLabel, EmptyBeforeTheFirstSet)
{
    ControllerLabel label;
    EXPECT_EQ(label.Text(), "");
}

TEST(ControllerLabel, Set)
{
    const struct
    {
        const char *what;
        std::string name;
        std::string id;
        std::string expected;
    } cases[] = {
        {"trimmed name", "  Anna Nowak \n", "client_000000000001", "Anna Nowak"},
        {"guest with spaces shows the ID", " Gość\t", "client_000000000002", "client_000000000002"},
        {"guest in other case is a name", "gość", "client_000000000003", "gość"},
        {"empty name shows the ID", "", "client_000000000004", "client_000000000004"},
        {"blank name shows the ID", " \u00a0\u3000 ", "webclient_0123456789ab",
            "webclient_0123456789ab"},
        {"both empty", "", "", ""},
        {"controls inside removed, spaces kept", "Jan\tKo\nwal ski\x7f", "x", "JanKowal ski"},
        {"C1 controls removed", "a\u0085b\u009fc\u00a0d", "x", "abc\u00a0d"},
        {"controls in the ID removed", "", "id\x01\x1f", "id"},
        {"invalid UTF-8 replaced",
            "a\xff"
            "b",
            "x",
            "a\uFFFD"
            "b"},
        {"80 Polish letters of 100", repeat("ż", 100), "x", repeat("ż", 80)},
        {"80 after controls are gone", repeat("a\t", 90), "x", repeat("a", 80)},
    };
    // A fresh label per case, so no case sees a label left by the one before.
    for (const auto &c : cases) {
        ControllerLabel label;
        label.Set(c.name, c.id);
        EXPECT_EQ(label.Text(), c.expected) << c.what;
    }
}

TEST(ControllerLabel, ReadersSeeWholeLabels)
{
    ControllerLabel label;
    const std::string a = repeat("a", 80);
    // b is 80 two-byte letters, 160 bytes against a's 80, so any torn read matches neither string.
    const std::string b = repeat("ł", 80);
    // Set before the writer starts, so the reader never sees the empty label.
    label.Set(a, "");
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            label.Set(i % 2 ? b : a, "");
        stop = true;
    });
    while (!stop) {
        const std::string seen = label.Text();
        ASSERT_TRUE(seen == a || seen == b);
    }
    writer.join();
}

TEST(ControllerLabel, ContextCarriesTheLabel)
{
    Context plain;
    EXPECT_EQ(From(plain), nullptr);
    auto label = std::make_shared<ControllerLabel>();
    label->Set("Ewa", "client_000000000005");
    const Context carried = WithController(plain, label);
    ASSERT_NE(From(carried), nullptr);
    EXPECT_EQ(From(carried)->Text(), "Ewa");
    label->Set("Olek", "client_000000000006");
    EXPECT_EQ(From(carried)->Text(), "Olek"); // the overlay reads the current label
}

} // namespace
} // namespace controllerlabel
