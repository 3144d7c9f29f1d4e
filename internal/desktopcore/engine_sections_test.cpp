/*
 * Checks that RemoveEngineSections deletes only the files named with the given process id followed
 * by an underscore and a non-empty suffix. The files live in a temporary folder of their own.
 */
#include "internal/desktopcore/engine_sections.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace desktopcore {
namespace {

namespace fs = std::filesystem;

TEST(EngineSectionsTest, RemovesOnlyTheSectionsOfThatEngine)
{
    // The test process's own id in the folder name keeps concurrent runs from sharing files.
    const fs::path folder
        = fs::temp_directory_path() / ("halcyra-engine-sections-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    ASSERT_TRUE(fs::create_directories(folder));
    struct Case
    {
        const char *name;
        bool removed;
    };
    const Case cases[] = {
        {"brisko_video_4242_0a1b2c3d4e5f", true},
        {"brisko_video_4242_ff", true},
        {"brisko_video_42421_0a1b2c", false}, // another process whose id starts the same
        {"brisko_video_424_0a1b2c", false},
        {"brisko_video_4242", false}, // no suffix: not a name the engine makes
        {"brisko_video_4242_", false},
        {"bk_vid_4242_0a1b2c", false},
        {"other_brisko_video_4242_0a", false},
    };
    for (const Case &c : cases)
        std::ofstream(folder / c.name) << "picture";

    // Only the first two cases match: 42421 and 424 differ inside the prefix, and a name that ends
    // at the underscore fails the longer-than-prefix check.
    EXPECT_EQ(RemoveEngineSections(4242, folder.string()), 2);
    for (const Case &c : cases)
        EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
    // Nothing left of that engine: a second call removes nothing.
    EXPECT_EQ(RemoveEngineSections(4242, folder.string()), 0);
    // Process id 0 returns before opening anything, and a missing folder makes opendir fail; both
    // give 0.
    EXPECT_EQ(RemoveEngineSections(0, folder.string()), 0);
    EXPECT_EQ(RemoveEngineSections(4242, (folder / "missing").string()), 0);
    fs::remove_all(folder);
}

} // namespace
} // namespace desktopcore
