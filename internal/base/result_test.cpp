#include "internal/base/build_info.h"
#include "internal/base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace base {
namespace {

TEST(Error, ChainIsWalkedForKinds)
{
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
    EXPECT_EQ(Error::httpStatus(404).httpStatusCode(), 404);
}

TEST(BuildInfo, Values)
{
    EXPECT_EQ(VersionText(), "0.4.3");
    EXPECT_EQ(BuildNumber(), 62);
    EXPECT_FALSE(DefaultServerOrigin().empty());
}

} // namespace
} // namespace base
