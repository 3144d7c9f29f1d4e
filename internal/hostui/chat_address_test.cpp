/*
 * Checks validChatURL against a table of addresses: the one accepted form, with any key characters
 * and any port such as 1, and variants that each change the host spelling, key length, scheme,
 * port, path, query, user info or fragment, all of which must fail.
 */
#include "internal/hostui/chat_address.h"

#include <gtest/gtest.h>

#include <string>

namespace hostui {
namespace {

// A key of the required 43 characters; the cases vary one part at a time around it.
const std::string kKey(43, 'k');

TEST(ChatAddressTest, OnlyTheLoopbackEndpointAddressPasses)
{
    const struct
    {
        std::string url;
        bool valid;
    } cases[] = {
        {"http://127.0.0.1:8123/#" + kKey, true},
        {"http://127.0.0.1:1/#" + std::string(43, '-'), true},
        {"http://localhost:8123/#" + kKey, false},
        {"http://127.0.0.2:8123/#" + kKey, false},
        // Other spellings of the same host are not the address as written.
        {"http://127.1:8123/#" + kKey, false},
        {"http://2130706433:8123/#" + kKey, false},
        {"http://0x7f.0.0.1:8123/#" + kKey, false},
        {"http://0177.0.0.1:8123/#" + kKey, false},
        {"http://127.000.000.001:8123/#" + kKey, false},
        {"http://127.0.0.1:8123/#" + std::string(42, 'k'), false},
        {"http://127.0.0.1:8123/#" + std::string(44, 'k'), false},
        {"https://127.0.0.1:8123/#" + kKey, false},
        {"http://127.0.0.1/#" + kKey, false},
        {"http://127.0.0.1:/#" + kKey, false},
        {"http://127.0.0.1:8123/messages#" + kKey, false},
        {"http://127.0.0.1:8123#" + kKey, false},
        {"http://127.0.0.1:8123/?a=1#" + kKey, false},
        {"http://user@127.0.0.1:8123/#" + kKey, false},
        {"http://user:pw@127.0.0.1:8123/#" + kKey, false},
        {"http://127.0.0.1:8123/", false},
        {"", false},
        {"not a url", false},
    };
    // The URL is printed with any mismatch, so the failing row is named.
    for (const auto &c : cases)
        EXPECT_EQ(validChatURL(c.url), c.valid) << c.url;
}

} // namespace
} // namespace hostui
