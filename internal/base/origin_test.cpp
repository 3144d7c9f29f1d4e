#include "internal/base/origin.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LoopbackHostAsWritten, OnlyTheOneSpelling)
{
    for (const char *url : {"http://127.0.0.1:8123/#key", "http://127.0.0.1:", "ws://127.0.0.1:1"})
        EXPECT_TRUE(LoopbackHostAsWritten(url)) << url;
    // Other spellings of the same address, a missing port separator, a longer address, user
    // information, a URL without a scheme and an empty string are all refused.
    for (const char *url : {"http://127.1:8123/", "http://2130706433:8123/",
             "http://0x7f.0.0.1:8123/", "http://0177.0.0.1:8123/", "http://127.0.0.1/",
             "http://127.0.0.10:80/", "http://user@127.0.0.1:8123/", "127.0.0.1:8123", ""})
        EXPECT_FALSE(LoopbackHostAsWritten(url)) << url;
}

// A null error marks an accepted origin. Any other case must fail with exactly that text.
TEST(ValidateServer, Table)
{
    const char *shape = "server must be https://host[:port], without a path";
    const char *scheme = "HTTPS required except localhost";
    struct Case
    {
        const char *origin;
        const char *error; // null: accepted
    };
    const Case cases[] = {
        {"https://remote.example.com", nullptr},
        {"https://remote.example.com:8443", nullptr},
        {"https://remote.example.com/", shape},
        {"https://remote.example.com/api", shape},
        {"https://remote.example.com?x=1", shape},
        {"https://remote.example.com#f", shape},
        {"https://user@remote.example.com", shape},
        {"https://user:pw@remote.example.com", shape},
        {"https://", shape},
        {"https://host:port", shape},
        {"remote.example.com:8443", shape},
        {"localhost:8080", shape},
        {"", shape},
        {"http://localhost", nullptr},
        {"http://localhost:8080", nullptr},
        {"http://127.0.0.1:9000", nullptr},
        {"http://127.12.0.9", nullptr},
        {"http://[::1]", nullptr},
        {"http://[::1]:8080", nullptr},
        {"http://LOCALHOST", scheme},
        {"http://192.168.1.10", scheme},
        {"http://10.0.0.1:80", scheme},
        {"http://example.com", scheme},
        {"ftp://localhost", scheme},
        {"wss://remote.example.com", scheme},
    };
    // ASSERT_FALSE stops this case before error() is read on a success.
    for (const auto &c : cases) {
        auto s = ValidateServer(c.origin);
        if (!c.error) {
            EXPECT_TRUE(s) << c.origin << ": " << s.error().text();
        } else {
            ASSERT_FALSE(s) << c.origin;
            EXPECT_EQ(s.error().text(), c.error) << c.origin;
        }
    }
}

} // namespace
} // namespace base
