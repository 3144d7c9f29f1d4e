/*
 * Reads the system clipboard first without a display, then against a private X server, where a
 * helper owner offers each case's bytes in a given mode. The table covers the exact and over-limit
 * sizes, an empty text, bytes passed on unchanged, an owner offering no UTF-8 form and an owner
 * that never answers.
 */
#include "internal/platform/clipboard_text.h"

#include "internal/platform/test_env.h"
#include "internal/platform/x11_test_support.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {
namespace {

using Owner = ClipboardOwner;

TEST(ClipboardTextTest, WithoutADisplayThereIsNoText)
{
    ScopedEnv env;
    // With DISPLAY unset the X connection fails, and this must come back as an error, not as an
    // empty clipboard.
    env.set("DISPLAY", std::nullopt);
    auto text = SystemClipboardText().readText();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "clipboard unavailable");
}

// A private X server with a second program that owns the clipboard.
TEST(ClipboardTextTest, ReadsTheOwnersUtf8Text)
{
    if (!PrivateXServer::available())
        GTEST_SKIP() << "no Xvfb";
    const PrivateXServer xserver;
    ASSERT_TRUE(xserver.up()) << "Xvfb did not start";

    ClipboardText &clipboard = SystemClipboardText();
    {
        auto text = clipboard.readText();
        ASSERT_TRUE(text) << text.error().describe();
        // A clipboard with no owner reads as holding no text, not as an error.
        EXPECT_EQ(*text, std::nullopt) << "nobody owns the clipboard yet";
    }

    // Exactly kMaxClipboardTextBytes, 122880 bytes, is read; one byte more is refused as too
    // large.
    const std::string largest(kMaxClipboardTextBytes, 'x');
    const struct
    {
        std::string bytes;
        Owner::Mode mode;
        std::optional<std::string> text; // when the read succeeds
        // Empty means the read must succeed; otherwise this is the expected error text.
        std::string error;
    } cases[] = {
        {"gr\xc3\xbc\xc3\x9f"
         "e\r\nzwei",
            Owner::Mode::Utf8,
            "gr\xc3\xbc\xc3\x9f"
            "e\r\nzwei",
            ""},
        {"", Owner::Mode::Utf8, "", ""},
        {largest, Owner::Mode::Utf8, largest, ""},
        {largest + "x", Owner::Mode::Utf8, std::nullopt, "clipboard too large"},
        // Passed on unchanged: the caller refuses what is not text.
        {std::string("a\0b\xff", 4), Owner::Mode::Utf8, std::string("a\0b\xff", 4), ""},
        {"caf\xe9", Owner::Mode::Latin1Only, std::nullopt, ""},
        {"late", Owner::Mode::Silent, std::nullopt, "clipboard busy"},
    };
    for (const auto &c : cases) {
        // Only the first 16 bytes are traced, which keeps the 122881-byte case short in failure
        // output.
        SCOPED_TRACE(c.bytes.substr(0, 16));
        // Each case gets its own owner, which lives only for that iteration.
        Owner owner(c.bytes, c.mode);
        auto text = clipboard.readText();
        if (!c.error.empty()) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().text(), c.error);
        } else {
            ASSERT_TRUE(text) << text.error().describe();
            EXPECT_EQ(*text, c.text);
        }
    }
}

} // namespace
} // namespace platform
