/*
 * Tests normalisation, the status-file reader and the cache. Normalisation tests pass Application
 * lists directly. ReadPackagesTest writes a status file and .list files with chosen times into a
 * temporary folder, and uses a FakeClock for the deadline. The cache test injects a counting
 * reader that can fail on demand, and advances the fake clock across the 15-minute freshness
 * window.
 */
#include "internal/devicestats/applications.h"

#include "internal/base/clock.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace devicestats {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t k31Jan2024 = 1706659200; // 2024-01-31T00:00:00Z

// "name version" per entry, so order and content are checked in one comparison.
std::vector<std::string> names(const ApplicationList &list)
{
    std::vector<std::string> out;
    for (const auto &a : list.applications)
        out.push_back(a.name + " " + a.version);
    return out;
}

// Same measurement as the implementation's byte budget, so the arithmetic below matches it.
std::size_t jsonSize(const Application &a)
{
    std::string out;
    base::json::Writer w(out);
    WriteApplication(w, a);
    return out.size();
}

TEST(NormaliseApplications, SortsNewestFirstThenByNameAndDropsRepeats)
{
    // The dated entries come first: "mid" before "Newer" on the same day by lower-case name, then
    // "older" one day earlier. The name made only of spaces and control characters is dropped
    // after cleaning. Among the undated entries, the stable sort keeps "Tool" ahead of its
    // lower-case repeat, so "Tool" survives.
    const ApplicationList list = NormaliseApplications({
        {"Tool", "1.0", 0, ""},
        {"tool", "1.0", 0, ""}, // same name in other case, same version: once
        {"tool", "2.0", 0, ""}, // another version: kept
        {"older", "1", k31Jan2024 - kDay, "installed"},
        {"Newer", "3", k31Jan2024, "installed"},
        {"mid", "1", k31Jan2024, "installed"},
        {" \x01\x02 ", "9", k31Jan2024, "installed"}, // nothing left of the name
        {"  padded\x07  ", " 1.0\n", 0, ""},
    });
    EXPECT_EQ(names(list),
        (std::vector<std::string> {
            "mid 1", "Newer 3", "older 1", "padded 1.0", "Tool 1.0", "tool 2.0"}));
    EXPECT_FALSE(list.truncated);
    // The first entry is dated, so it carries "installed".
    EXPECT_EQ(list.applications[0].dateKind, "installed");
}

TEST(NormaliseApplications, LongTextsAreCutWithoutSplittingCharacters)
{
    // 200 two-byte characters make 400 bytes; the cut leaves 128 bytes, that is 64 whole
    // characters.
    std::string name;
    for (int i = 0; i < 200; ++i)
        name += "ż";
    const ApplicationList list = NormaliseApplications({{name, std::string(100, 'v'), 0, ""}});
    ASSERT_EQ(list.applications.size(), 1u);
    EXPECT_EQ(list.applications[0].name.size(), 128u);
    EXPECT_EQ(list.applications[0].name.substr(0, 4), "żż");
    EXPECT_EQ(list.applications[0].version, std::string(64, 'v'));
}

TEST(NormaliseApplications, AtMost512Entries)
{
    std::vector<Application> many;
    for (int i = 0; i < 600; ++i)
        many.push_back({"app" + std::to_string(i), "1.0", 0, ""});
    // The last name is the longest, so every entry is under 90 bytes: 512 × 91 + 2 = 46594 <
    // 49152, and the count limit cuts before the byte budget.
    ASSERT_LT(jsonSize(many.back()), 90u);
    const ApplicationList list = NormaliseApplications(many);
    EXPECT_EQ(list.applications.size(), 512u);
    EXPECT_TRUE(list.truncated);
}

TEST(NormaliseApplications, ByteBudgetSkipsALargeEntryButTakesALaterSmallOne)
{
    // Large entries (newest first) that fill the budget to less than one more large entry but
    // enough for a small one.
    const Application small {"z", "", 0, ""};
    // For each name length, count is how many large entries fit and rest is the space left over.
    // Lengths are skipped when count plus two would pass the entry limit or the rest cannot hold
    // the small entry; the first usable length is tested.
    for (std::size_t length = 100; length <= 128; ++length) {
        const std::size_t large
            = jsonSize({std::string(length, 'a'), "1", k31Jan2024, "installed"});
        const std::size_t count = (kMaxApplicationsJsonBytes - 2) / (large + 1);
        const std::size_t rest = kMaxApplicationsJsonBytes - 2 - count * (large + 1);
        if (count + 2 > kMaxApplications || rest < jsonSize(small) + 1)
            continue;

        std::vector<Application> apps;
        for (std::size_t i = 0; i <= count; ++i) { // one more than fits
            std::string name(length, 'a');
            // Four digits starting at 1000 keep the names distinct, and descending days keep the
            // sorted order equal to the input; the undated small entry sorts last.
            name.replace(0, 4, std::to_string(1000 + i));
            apps.push_back(
                {name, "1", k31Jan2024 - static_cast<std::int64_t>(i) * kDay, "installed"});
        }
        apps.push_back(small);
        const ApplicationList list = NormaliseApplications(apps);
        ASSERT_EQ(list.applications.size(), count + 1) << length;
        EXPECT_EQ(list.applications.back().name, "z");
        EXPECT_TRUE(list.truncated);
        // Writing the kept list as a real array checks that the running estimate keeps the output
        // within the budget.
        std::string json;
        base::json::Writer w(json);
        w.beginArray();
        for (const auto &a : list.applications)
            WriteApplication(w, a);
        w.endArray();
        EXPECT_LE(json.size(), kMaxApplicationsJsonBytes);
        return;
    }
    FAIL() << "no entry length leaves room for the small entry";
}

class ReadPackagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        std::filesystem::create_directories(path("info"));
        // Points both paths into the temporary folder; info must exist before .list files are
        // written there.
        m_files = {path("status"), path("info")};
    }
    std::string path(const std::string &relative) const
    {
        return m_dir.path().toStdString() + "/" + relative;
    }
    void write(const std::string &relative, const std::string &content)
    {
        std::ofstream(path(relative), std::ios::binary | std::ios::trunc) << content;
    }
    // Sets both the access and modification times, which installDay rounds down to a day.
    void touch(const std::string &relative, std::int64_t seconds)
    {
        write(relative, "/.\n");
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path(relative).c_str(), times, 0), 0);
    }
    // The deadline is 8 s after the fake clock's current time; a limit built before advancing
    // keeps its earlier deadline.
    ReadLimit limit() const { return {m_token, &m_clock, m_clock.steadyNow() + 8s}; }

    QTemporaryDir m_dir;
    PackageFiles m_files;
    base::FakeClock m_clock;
    base::CancellationToken m_token;
};

TEST_F(ReadPackagesTest, ListsInstalledPackagesWithTheirDay)
{
    write("status", R"(Package: editor-x
Status: install ok installed
Priority: optional
Architecture: amd64
Version: 2.1-1
Description: an editor
 Package: not-a-package
 .
 more text

Package: removed-one
Status: deinstall ok config-files
Version: 1.0

Package: libc6
Status: install ok installed
Priority: required
Architecture: amd64
Multi-Arch: same
Version: 2.36-9

Package: base-files
Essential: yes
Status: install ok installed
Version: 12.4

Package: libfoo
Status: install ok installed
Architecture: i386
Multi-Arch: same
Version: 1.0


Package: libbar1
Status: install ok installed
Section: libs
Version: 3

Package: libbar-dev
Status: install ok installed
Section: contrib/libdevel
Version: 3

Package: nodate
Status: install ok installed
Section: editors
Version: 0.1)");
    // 12:34 on the day still rounds to its midnight.
    touch("info/editor-x.list", k31Jan2024 + 12 * 3600 + 34 * 60);
    // libfoo has no Section, so its name alone does not drop it; it is dated through the
    // architecture-qualified file.
    touch("info/libfoo:i386.list", k31Jan2024 + 1);

    auto apps = ReadPackages(m_files, limit());
    ASSERT_TRUE(apps) << apps.error().describe();
    // editor-x keeps its name despite the indented "Package:" line. removed-one is not installed,
    // libc6 is required, base-files is essential, and libbar1 and libbar-dev are libraries. The
    // double blank line ends only one paragraph, and nodate has no .list file, so it gets 0 and no
    // kind.
    EXPECT_EQ(*apps,
        (std::vector<Application> {{"editor-x", "2.1-1", k31Jan2024, "installed"},
            {"libfoo", "1.0", k31Jan2024, "installed"}, {"nodate", "0.1", 0, ""}}));
}

TEST_F(ReadPackagesTest, MissingDatabaseIsEmptyAndTheLimitStopsTheReading)
{
    auto none = ReadPackages(m_files, limit());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    write("status", "Package: a\nStatus: install ok installed\n");
    ReadLimit expired = limit();
    // Advancing exactly 8 s reaches the deadline, which already counts as exceeded.
    m_clock.advance(8s);
    auto late = ReadPackages(m_files, expired);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), base::ErrorKind::DeadlineExceeded);

    m_token.cancel();
    auto canceled = ReadPackages(m_files, limit());
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().kind(), base::ErrorKind::Canceled);
}

TEST(ApplicationCache, ReadsOncePer15MinutesUnlessForcedAndKeepsTheListOnFailure)
{
    base::FakeClock clock;
    int reads = 0;
    std::optional<base::Error> failWith;
    std::chrono::steady_clock::duration given {};
    ApplicationCache cache(
        [&](const ReadLimit &limit) -> base::Result<std::vector<Application>> {
            ++reads;
            given = limit.deadline - clock.steadyNow();
            if (failWith)
                return base::fail(*failWith);
            return std::vector<Application> {{"app" + std::to_string(reads), "1", 0, ""}};
        },
        &clock);
    base::CancellationToken ctx;

    failWith = base::Error::deadlineExceeded();
    // A failed first reading leaves the never-read list, at 0, and the reader was given the full 8
    // s.
    ApplicationList list = cache.get(ctx, false);
    EXPECT_TRUE(list.applications.empty());
    EXPECT_EQ(list.at, 0);
    EXPECT_EQ(given, 8s);

    failWith.reset();
    list = cache.get(ctx, false); // a failed reading is tried again
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(names(list), std::vector<std::string> {"app2 1"});
    // at is the fake clock's wall time in milliseconds.
    EXPECT_EQ(list.at, 1704067200000);

    clock.advance(14min);
    EXPECT_EQ(names(cache.get(ctx, false)), std::vector<std::string> {"app2 1"});
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(names(cache.get(ctx, true)), std::vector<std::string> {"app3 1"});
    EXPECT_EQ(reads, 3);

    // The forced reading was at 14 minutes; another 15 minutes reaches exactly the limit, which is
    // stale.
    clock.advance(15min);
    failWith = base::Error::canceled();
    list = cache.get(ctx, false); // stale, and the reading fails: the stale list stays
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(names(list), std::vector<std::string> {"app3 1"});
    // The failed reading leaves at from the forced reading, 14 minutes after the start.
    EXPECT_EQ(list.at, 1704067200000 + 14 * 60 * 1000);
}

} // namespace
} // namespace devicestats
