/*
 * Tests the error chain and the build values. A wrapped public failure still exposes the errno of
 * its cause through find and describe. The timeout flags and status codes are checked, and the
 * configured version, build number and default server are checked against the values CMake passed
 * in.
 */
#include "internal/base/build_info.h"
#include "internal/base/result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace base {
namespace {

TEST(Error, ChainIsWalkedForKinds)
{
    // The chain is three deep: the public code wraps "open /x", which wraps the System error
    // holding EACCES.
    Error denied = Error::fileOperation("open", "/x", EACCES);
    Error wrapped = Error::publicFailure("PORTABLE_STATE_WRITE_FAILED", denied);
    EXPECT_EQ(wrapped.text(), "PORTABLE_STATE_WRITE_FAILED");
    ASSERT_NE(wrapped.find(ErrorKind::System), nullptr);
    EXPECT_EQ(wrapped.find(ErrorKind::System)->systemCode(), EACCES);
    EXPECT_EQ(wrapped.describe(),
        "PORTABLE_STATE_WRITE_FAILED: open /x: " + std::string(std::strerror(EACCES)));
    EXPECT_FALSE(wrapped.has(ErrorKind::Dns));
}

TEST(Error, TimeoutFlags)
{
    EXPECT_TRUE(Error::network("read", true).timedOut());
    EXPECT_FALSE(Error::network("read", false).timedOut());
    EXPECT_TRUE(Error::deadlineExceeded().timedOut());
    // httpStatusCode gives the code only for the HttpStatus kind, and 0 for any other.
    EXPECT_EQ(Error::httpStatus(404).httpStatusCode(), 404);
}

// The values the build was configured with (CMake's cache), handed to this test apart from the
// generated header the library reads.
TEST(BuildInfo, Values)
{
    // The configured values reach this test through compiler definitions, separately from the
    // generated header.
    EXPECT_EQ(VersionText(), HALCYRA_CONFIGURED_VERSION);
    EXPECT_EQ(BuildText(), HALCYRA_CONFIGURED_BUILD);
    EXPECT_EQ(std::to_string(BuildNumber()), HALCYRA_CONFIGURED_BUILD);
    EXPECT_GT(BuildNumber(), 0);
    EXPECT_EQ(DefaultServerOrigin(), HALCYRA_CONFIGURED_SERVER);
    EXPECT_TRUE(DefaultServerOrigin().starts_with("https://")) << DefaultServerOrigin();

    // Three dot-separated numbers, as the update check compares them.
    const std::string version(VersionText());
    // Splits on dots. An empty part, as in "1..2" or a trailing dot, fails, and so does any part
    // that is not all digits, and the count must be 3.
    int numbers = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t dot = std::min(version.find('.', at), version.size());
        const std::string part = version.substr(at, dot - at);
        EXPECT_FALSE(part.empty()) << version;
        EXPECT_EQ(part.find_first_not_of("0123456789"), std::string::npos) << version;
        ++numbers;
        if (dot == version.size())
            break;
        at = dot + 1;
    }
    EXPECT_EQ(numbers, 3) << version;
}

} // namespace
} // namespace base
