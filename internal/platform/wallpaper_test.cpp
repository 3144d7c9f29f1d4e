#include "internal/platform/wallpaper.h"

#include "internal/platform/test_env.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

namespace platform {
namespace {

// The GNOME backend against GLib's keyfile settings in the test's own folder.
TEST(GnomeWallpaperTest, ReadsAndSwitchesThePlacement)
{
    if (::access("/usr/bin/gsettings", X_OK) != 0)
        GTEST_SKIP() << "gsettings is not installed";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ScopedEnv env;
    env.set("GSETTINGS_BACKEND", "keyfile");
    env.set("XDG_CONFIG_HOME", home.path().toStdString());

    auto wallpaper = GnomeWallpaper();
    auto placement = wallpaper->placement();
    ASSERT_TRUE(placement) << placement.error().describe();
    EXPECT_EQ(*placement, "zoom"); // the schema's default

    ASSERT_TRUE(wallpaper->setPlacement(kWallpaperOff));
    EXPECT_EQ(wallpaper->placement().value_or(""), "none");
    QFile keyfile(home.filePath("glib-2.0/settings/keyfile"));
    ASSERT_TRUE(keyfile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(keyfile.readAll().contains("picture-options='none'"));

    ASSERT_TRUE(wallpaper->setPlacement("spanned"));
    EXPECT_EQ(wallpaper->placement().value_or(""), "spanned");

    // Values the setting does not know, and anything that is not a plain word, are refused.
    EXPECT_FALSE(wallpaper->setPlacement("tiled"));
    EXPECT_FALSE(wallpaper->setPlacement("zoom' ; 'none"));
    EXPECT_EQ(wallpaper->placement().value_or(""), "spanned");
}

} // namespace
} // namespace platform
