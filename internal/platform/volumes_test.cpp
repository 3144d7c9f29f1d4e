/*
 * Checks the mountinfo parser on escapes, optional fields and a broken line, and checks the filter
 * on a mixed table of mounts.
 */
#include "internal/platform/volumes.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(VolumesTest, ParsesMountInfoWithEscapesAndSkipsBrokenLines)
{
    const std::string text
        = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
          "40 22 8:17 / /media/usb\\040stick rw,nosuid shared:20 - vfat /dev/sdb1 rw\n"
          "garbage line\n"
          "41 22 0:5 / /proc rw - proc proc rw\n"
          "42 22 8:33 / /data rw master:3 extra:7 - xfs /dev/sdc1 rw";
    const auto entries = ParseMountInfo(text);
    // The garbage line is dropped but the /proc line stays, because the parser does no filtering.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[1].mountPoint, "/media/usb stick");
    EXPECT_EQ(entries[1].fsType, "vfat");
    EXPECT_EQ(entries[3].mountPoint, "/data");
    EXPECT_EQ(entries[3].fsType, "xfs");
}

TEST(VolumesTest, KeepsOnlyWhatAUserWouldBrowse)
{
    const std::vector<MountEntry> entries = {
        {"/", "ext4"},
        {"/proc", "proc"},
        {"/sys/fs/cgroup", "cgroup2"},
        {"/boot/efi", "vfat"},
        {"/run/user/1000", "tmpfs"},
        {"/run/media/ann/CARD", "exfat"},
        {"/run/lock", "ext4"},
        {"/media/usb", "vfat"},
        {"/home/ann/box", "overlay"},
        {"/data", "xfs"},
        {"/data", "xfs"},
        {"/srv/share", "nfs4"},
    };
    // The root, pseudo types, system folders (even /boot/efi on vfat and /run/lock on ext4), the
    // overlay and the repeated /data are dropped; the /run/media card survives even though it is
    // under /run.
    EXPECT_EQ(UserVolumes(entries),
        (std::vector<std::string> {"/run/media/ann/CARD", "/media/usb", "/data", "/srv/share"}));
}

} // namespace
} // namespace platform
