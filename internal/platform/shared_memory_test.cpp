/*
 * Tests section naming, visibility between writer and reader, read-only mapping, error kinds,
 * removal of names and the cache's reuse and eviction rules. Each test builds names from the
 * process id, so runs in separate processes do not collide. It always creates the writer before
 * opening readers against it.
 */
#include "internal/platform/shared_memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace platform {
namespace {

std::string uniqueName(const char *stem)
{
    // Example: stem "bk_vid_gone_" in process 1234 gives "bk_vid_gone_1234".
    return std::string(stem) + std::to_string(::getpid());
}

// The permission column of /proc/self/maps for the mapping that starts at p.
std::string mappingPermissions(const void *p)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        // Each maps line starts with "start-end" in hex, so the text before '-' is parsed and
        // compared with p.
        if (std::stoull(range.substr(0, range.find('-')), nullptr, 16) == start)
            return perms;
    }
    return {};
}

TEST(SharedMemory, NamesGetOneLeadingSlash)
{
    EXPECT_EQ(SharedSectionPath("bk_vid_1"), "/bk_vid_1");
    EXPECT_EQ(SharedSectionPath("/bk_vid_1"), "/bk_vid_1");
    EXPECT_EQ(SharedSectionPath("Local\\bk_vid_1"), "/Local\\bk_vid_1");
}

TEST(SharedMemory, ReaderSeesWriterBytesThroughReadOnlyView)
{
    // uniqueName("") yields just the pid, appended after the fixed stem.
    const std::string name = "Local\\bk_vid_t" + uniqueName("");
    auto writer = WritableSection::Create(name, 8192);
    ASSERT_TRUE(writer) << writer.error().describe();
    writer->data()[0] = 0x56;
    writer->data()[8191] = 0x42;

    auto reader = SharedSection::OpenReadOnly(name);
    ASSERT_TRUE(reader) << reader.error().describe();
    EXPECT_EQ(reader->size(), 8192u);
    EXPECT_EQ(reader->data()[0], 0x56);
    EXPECT_EQ(reader->data()[8191], 0x42);
    writer->data()[1] = 7;
    // Both processes map the same memory, so a later write shows up without reopening.
    EXPECT_EQ(reader->data()[1], 7);
    // "r--s" means readable, not writable, not executable, shared.
    EXPECT_EQ(mappingPermissions(reader->data()), "r--s");
}

TEST(SharedMemory, MissingSectionIsAFileError)
{
    auto reader = SharedSection::OpenReadOnly(uniqueName("bk_vid_missing_"));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), base::ErrorKind::FileOperation);
    ASSERT_NE(reader.error().find(base::ErrorKind::System), nullptr);
    // ENOENT comes from shm_open inside openSection.
    EXPECT_EQ(reader.error().find(base::ErrorKind::System)->systemCode(), ENOENT);
}

TEST(SharedMemory, WriterRemovesItsName)
{
    const std::string name = uniqueName("bk_vid_gone_");
    {
        auto writer = WritableSection::Create(name, 64);
        ASSERT_TRUE(writer);
        // The second Create hits O_EXCL while the first writer still owns the name.
        EXPECT_FALSE(WritableSection::Create(name, 64)) << "a second creator must fail";
    }
    // The writer's destructor unlinked the name, so opening fails.
    EXPECT_FALSE(SharedSection::OpenReadOnly(name));
}

TEST(SharedMemory, CacheReusesAViewOnlyWhileTheNameKeepsItsSection)
{
    const std::string name = uniqueName("bk_vid_cache_");
    SharedSectionCache cache(2);
    auto writer = WritableSection::Create(name, 4096);
    ASSERT_TRUE(writer);
    writer->data()[0] = 1;
    auto first = cache.OpenReadOnly(name);
    auto again = cache.OpenReadOnly(name);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->get(), again->get());

    // The writer replaces its section under the same name.
    *writer = WritableSection();
    // This succeeds only because the previous writer's release unlinked the name; the new section
    // has a new inode.
    auto replaced = WritableSection::Create(name, 4096);
    ASSERT_TRUE(replaced);
    replaced->data()[0] = 2;
    auto fresh = cache.OpenReadOnly(name);
    ASSERT_TRUE(fresh);
    // The inode differs, so the cache drops the old entry and maps again.
    EXPECT_NE(fresh->get(), first->get());
    EXPECT_EQ((*fresh)->data()[0], 2);
    // The dropped entry's shared_ptr is still held through first, so its mapping and old bytes
    // remain.
    EXPECT_EQ((*first)->data()[0], 1) << "a held view stays valid";

    *replaced = WritableSection();
    auto gone = cache.OpenReadOnly(name);
    ASSERT_FALSE(gone);
    // The failed open also calls Forget for the name.
    EXPECT_EQ(gone.error().find(base::ErrorKind::System)->systemCode(), ENOENT);
}

TEST(SharedMemory, CacheKeepsTheMostRecentlyUsedViews)
{
    SharedSectionCache cache(2);
    std::vector<WritableSection> writers;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        names.push_back(uniqueName("bk_vid_lru_") + "_" + std::to_string(i));
        auto w = WritableSection::Create(names.back(), 4096);
        ASSERT_TRUE(w);
        writers.push_back(std::move(*w));
    }
    auto a = cache.OpenReadOnly(names[0]);
    auto b = cache.OpenReadOnly(names[1]);
    // With capacity 2, the order becomes names[0], names[1].
    ASSERT_TRUE(cache.OpenReadOnly(names[0])); // a is now the most recent
    // The third name pushes the list past 2, so names[1], now at the back, is evicted.
    ASSERT_TRUE(cache.OpenReadOnly(names[2])); // b goes
    EXPECT_EQ(cache.OpenReadOnly(names[0])->get(), a->get());
    // The evicted view is still held through b, so a fresh mapping must be a different object.
    EXPECT_NE(cache.OpenReadOnly(names[1])->get(), b->get());
    cache.Forget(names[0]);
    // Forget removed the entry, so the name is mapped again even though its section is unchanged.
    EXPECT_NE(cache.OpenReadOnly(names[0])->get(), a->get());
}

} // namespace
} // namespace platform
