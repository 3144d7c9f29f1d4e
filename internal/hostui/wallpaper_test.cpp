/*
 * Tests hideWallpaper against a fake wallpaper whose current placement and list of changes can be
 * read, and whose reads or writes can be made to fail. Each test keeps its marker in a fresh
 * temporary folder and checks it through a new QSettings, so only what hideWallpaper synced to
 * disk is seen. The cases cover a normal hide and restore, an already-off placement, a crash
 * between hide and restore, a failing restore, failing backend reads and writes, and the service
 * account.
 */
#include "internal/hostui/wallpaper.h"

#include "internal/platform/wallpaper_fake.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hostui {
namespace {

class WallpaperMarkerTest : public ::testing::Test
{
protected:
    QString marker() const { return dir.filePath("Tovrin/SessionWallpaper.ini"); }
    QVariant restoreEnabled() const
    {
        // A new QSettings for each read sees the file's current contents, and an invalid value
        // means the key was removed.
        return QSettings(marker(), QSettings::IniFormat).value("RestoreEnabled");
    }

    QTemporaryDir dir;
};

TEST_F(WallpaperMarkerTest, APictureIsSwitchedOffAndBack)
{
    auto wallpaper = std::make_shared<platform::FakeWallpaper>("zoom");
    auto restore = hideWallpaper(wallpaper, false, marker());
    ASSERT_TRUE(restore) << restore.error().describe();
    EXPECT_EQ(wallpaper->current(), "none");
    EXPECT_EQ(restoreEnabled().toInt(), 1);
    (*restore)();
    (*restore)(); // once
    EXPECT_EQ(wallpaper->current(), "zoom");
    EXPECT_FALSE(restoreEnabled().isValid());
    EXPECT_EQ(wallpaper->changes(), (std::vector<std::string> {"none", "zoom"}));
}

TEST_F(WallpaperMarkerTest, APlainColourIsLeftAlone)
{
    auto wallpaper = std::make_shared<platform::FakeWallpaper>("none");
    auto restore = hideWallpaper(wallpaper, false, marker());
    ASSERT_TRUE(restore);
    (*restore)();
    EXPECT_TRUE(wallpaper->changes().empty());
    EXPECT_FALSE(restoreEnabled().isValid());
}

TEST_F(WallpaperMarkerTest, AKilledSessionIsRepaidByTheNextBar)
{
    auto wallpaper = std::make_shared<platform::FakeWallpaper>("spanned");
    auto first = hideWallpaper(wallpaper, false, marker());
    ASSERT_TRUE(first);
    // The process dies here: no restore runs. The next bar pays it, then hides again.
    auto second = hideWallpaper(wallpaper, false, marker());
    ASSERT_TRUE(second);
    // The entries come from the first hide ("none"), paying the owed restore ("spanned") and the
    // second hide ("none").
    EXPECT_EQ(wallpaper->changes(), (std::vector<std::string> {"none", "spanned", "none"}));
    EXPECT_EQ(restoreEnabled().toInt(), 1);
    (*second)();
    EXPECT_EQ(wallpaper->current(), "spanned");
    EXPECT_FALSE(restoreEnabled().isValid());
}

TEST_F(WallpaperMarkerTest, AFailedRestoreKeepsTheMarker)
{
    auto wallpaper = std::make_shared<platform::FakeWallpaper>("zoom");
    auto restore = hideWallpaper(wallpaper, false, marker());
    ASSERT_TRUE(restore);
    wallpaper->failWrites("desktop wallpaper unavailable: gone");
    (*restore)();
    EXPECT_EQ(restoreEnabled().toInt(), 1);
    EXPECT_EQ(wallpaper->current(), "none");

    // While the owed restore cannot be paid, nothing else happens.
    auto blocked = hideWallpaper(wallpaper, false, marker());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(restoreEnabled().toInt(), 1);
    wallpaper->failWrites("");
    // This call pays the owed "zoom", records it again and hides; its restore then clears the
    // marker.
    auto next = hideWallpaper(wallpaper, false, marker());
    ASSERT_TRUE(next);
    (*next)();
    EXPECT_EQ(wallpaper->current(), "zoom");
    EXPECT_FALSE(restoreEnabled().isValid());
}

TEST_F(WallpaperMarkerTest, FailuresLeaveNoMarkerBehind)
{
    auto unreadable = std::make_shared<platform::FakeWallpaper>("zoom");
    unreadable->failReads("desktop wallpaper unavailable: no desktop");
    auto failed = hideWallpaper(unreadable, false, marker());
    ASSERT_FALSE(failed);
    // A read failure is passed on unchanged as the error.
    EXPECT_EQ(failed.error().describe(), "desktop wallpaper unavailable: no desktop");

    auto unwritable = std::make_shared<platform::FakeWallpaper>("zoom");
    unwritable->failWrites("desktop wallpaper unavailable: read-only");
    ASSERT_FALSE(hideWallpaper(unwritable, false, marker()));
    // The write failure happens after the marker was synced, so this checks that the rollback
    // removed it.
    EXPECT_FALSE(restoreEnabled().isValid());
    EXPECT_EQ(unwritable->current(), "zoom");
}

TEST_F(WallpaperMarkerTest, TheServiceAccountTouchesNothing)
{
    auto wallpaper = std::make_shared<platform::FakeWallpaper>("zoom");
    auto refused = hideWallpaper(wallpaper, true, marker());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().describe(), "wallpaper requires the interactive user");
    EXPECT_TRUE(wallpaper->changes().empty());
    // The marker file is never created.
    EXPECT_FALSE(QFile::exists(marker()));
}

} // namespace
} // namespace hostui
