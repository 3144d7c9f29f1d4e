/*
 * Tests Sample against a temporary tree of system files and a fake clock, then checks the JSON
 * encoding and the text helpers. SetUp writes a healthy set of files and points every SystemFiles
 * path into the temporary folder. sample() starts the coroutine, which runs up to the clock sleep,
 * lets the test rewrite files during that wait, then advances the fake clock 250 ms so the sample
 * finishes. The table tests call SetUp again for each case, restoring the files before one is
 * broken.
 */
#include "internal/devicestats/snapshot.h"

#include "internal/base/clock.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

namespace devicestats {
namespace {

using namespace std::chrono_literals;

// Total 1000, idle 800. Only the first line is read, so the cpu0 and intr lines are ignored.
constexpr char kStatBefore[] = "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\nintr 5\n";
// total grows by 200, idle (with I/O wait) by 100: 50 % busy
constexpr char kStatAfter[] = "cpu  160 0 140 890 10 0 0 0 0 0\ncpu0 1 2 3 4\nintr 5\n";

// A stand-in for the system's files, one per test.
class SampleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The dmi folder must exist before its files can be written.
        std::filesystem::create_directories(path("dmi"));
        write("stat", kStatBefore);
        // MemFree is present but unused, because used memory is total minus MemAvailable.
        write("meminfo", "MemTotal:       16384 kB\nMemFree:  1 kB\nMemAvailable:    4096 kB\n");
        write("uptime", "12345.67 99999.00\n");
        write("cpuinfo",
            "processor\t: 0\nvendor_id\t: Example\nmodel name\t: Example CPU @ "
            "3.00GHz\n\nprocessor\t: 1\nmodel name\t: Example CPU @ 3.00GHz\n");
        write("osrelease", "6.1.0-18-amd64\n");
        write("os-release",
            "# comment\nNAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
            "(bookworm)\"\nVERSION_ID=\"12\"\n");
        write("dmi/sys_vendor", "  Example Vendor \n");
        write("dmi/product_name", "Model 7\n");

        SystemFiles &f = m_options.files;
        f.procStat = path("stat");
        f.procMeminfo = path("meminfo");
        f.procUptime = path("uptime");
        f.procCpuinfo = path("cpuinfo");
        f.kernelRelease = path("osrelease");
        f.osRelease = path("os-release");
        // This path is left absent; only the fallback case writes it.
        f.osReleaseFallback = path("usr-os-release");
        f.dmiFolder = path("dmi");
        // path("") is the temporary folder itself, a real directory, so statvfs succeeds.
        f.systemDisk = path("");
        // With the fake clock, the sleep ends only when the test advances it or cancels the token.
        m_options.clock = &m_clock;
    }

    std::string path(const std::string &relative) const
    {
        return m_dir.path().toStdString() + "/" + relative;
    }
    void write(const std::string &relative, const std::string &content)
    {
        // Binary mode keeps bytes such as \xff and \x01 exactly as given.
        std::ofstream(path(relative), std::ios::binary | std::ios::trunc) << content;
    }

    static QCoro::Task<> collect(
        std::optional<base::Result<Snapshot>> &out, base::CancellationToken ctx, SampleOptions o)
    {
        out = co_await Sample(ctx, o);
    }

    // Starts a sample, lets the test change the files during the wait, then ends the wait.
    base::Result<Snapshot> sample(std::function<void()> duringWait = {})
    {
        std::optional<base::Result<Snapshot>> out;
        // The task object is kept alive until the sample has finished.
        auto task = collect(out, m_token, m_options);
        // If out is already set, the sample failed before the wait, such as on a missing stat
        // file, and there is no sleeper to wake.
        if (!out) {
            EXPECT_EQ(m_clock.sleeperCount(), 1u);
            if (duringWait)
                duringWait();
            // Advancing 250 ms wakes the sleeper. The rest of Sample only reads files, so it
            // finishes before advance returns.
            m_clock.advance(250ms);
        }
        EXPECT_TRUE(out.has_value());
        // The fallback error keeps the return type when the coroutine never finished.
        return out ? std::move(*out) : base::fail("sample did not finish");
    }

    QTemporaryDir m_dir;
    base::FakeClock m_clock;
    base::CancellationToken m_token;
    SampleOptions m_options;
};

TEST_F(SampleTest, ReadsTheSystemFiles)
{
    auto s = sample([&] { write("stat", kStatAfter); });
    ASSERT_TRUE(s) << s.error().describe();
    EXPECT_EQ(s->at, 1704067200250); // the fake clock after the 250 ms wait
    // From the two stat tables: total grows by 200, idle by 100.
    EXPECT_DOUBLE_EQ(s->cpu, 50.0);
    EXPECT_EQ(s->memoryTotal, 16384u * 1024);
    EXPECT_EQ(s->memoryUsed, (16384u - 4096u) * 1024);
    EXPECT_GT(s->diskTotal, 0u);
    EXPECT_LE(s->diskFree, s->diskTotal);
    // The fraction of 12345.67 is dropped.
    EXPECT_EQ(s->uptime, 12345u);
    EXPECT_EQ(s->os, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(s->osVersion, "12 (kernel 6.1.0-18-amd64)");
    EXPECT_EQ(s->cpuModel, "Example CPU @ 3.00GHz");
    // readGoodFile trims the spaces around the vendor.
    EXPECT_EQ(s->model, "Example Vendor Model 7");
    EXPECT_GT(s->logicalCpus, 0);
    EXPECT_FALSE(s->architecture.empty());
}

TEST_F(SampleTest, ProcessorLoadIsZeroWhenTheCountersDidNotGrow)
{
    // Without a rewrite both readings are equal, so the total does not grow.
    auto s = sample();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cpu, 0.0);
}

TEST_F(SampleTest, CancelDuringTheWaitEndsTheSample)
{
    std::optional<base::Result<Snapshot>> out;
    auto task = collect(out, m_token, m_options);
    ASSERT_FALSE(out);
    // Cancelling resumes the sleeping coroutine at once, so the result is set right after cancel
    // returns.
    m_token.cancel();
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind(), base::ErrorKind::Canceled);
}

TEST_F(SampleTest, UnreadableTimesMemoryOrDiskFailTheSample)
{
    struct Case
    {
        const char *name;
        std::function<void()> breakIt;
        std::string expected;
    };
    const Case cases[] = {
        {"no processor times", [&] { std::filesystem::remove(path("stat")); },
            "processor times unavailable"},
        {"no cpu line", [&] { write("stat", "intr 5\n"); }, "processor times unavailable"},
        {"no memory file", [&] { std::filesystem::remove(path("meminfo")); },
            "memory status unavailable"},
        {"no available memory", [&] { write("meminfo", "MemTotal: 16384 kB\n"); },
            "memory status unavailable"},
        {"no disk", [&] { m_options.files.systemDisk = path("missing"); }, "statvfs"},
    };
    for (const auto &c : cases) {
        // SetUp also resets m_options, undoing the "no disk" case's change of systemDisk.
        SetUp();
        c.breakIt();
        auto s = sample();
        ASSERT_FALSE(s) << c.name;
        // Wrapped errors may carry more text after the expected start, so only the prefix is
        // compared.
        EXPECT_TRUE(s.error().text().starts_with(c.expected)) << c.name << ": " << s.error().text();
    }
}

TEST_F(SampleTest, NamesAreBestEffort)
{
    struct Case
    {
        const char *name;
        std::map<std::string, std::optional<std::string>> files; // nullopt removes the file
        std::string os;
        std::string osVersion;
        std::string model;
    };
    // With the control character, PRETTY_NAME is rejected and there is no NAME, so os stays
    // "Linux". The unterminated quote empties PRETTY_NAME, so NAME is used. A 300-byte vendor
    // passes the 256-byte limit.
    const Case cases[] = {
        {"name without pretty name, single quotes", {{"os-release", "NAME='Fedora Linux'\n"}},
            "Fedora Linux", "6.1.0-18-amd64", "Example Vendor Model 7"},
        {"control character in the name",
            {{"os-release", "PRETTY_NAME=\"Bad\x01Name\"\nVERSION_ID=1\n"}}, "Linux",
            "1 (kernel 6.1.0-18-amd64)", "Example Vendor Model 7"},
        {"no os-release at all", {{"os-release", std::nullopt}}, "Linux", "6.1.0-18-amd64",
            "Example Vendor Model 7"},
        {"fallback os-release",
            {{"os-release", std::nullopt}, {"usr-os-release", "PRETTY_NAME=Other\n"}}, "Other",
            "6.1.0-18-amd64", "Example Vendor Model 7"},
        {"unterminated quote", {{"os-release", "PRETTY_NAME=\"Open\nNAME=Fine\n"}}, "Fine",
            "6.1.0-18-amd64", "Example Vendor Model 7"},
        {"no kernel release", {{"osrelease", std::nullopt}}, "Debian GNU/Linux 12 (bookworm)", "12",
            "Example Vendor Model 7"},
        {"no product name", {{"dmi/product_name", std::nullopt}}, "Debian GNU/Linux 12 (bookworm)",
            "12 (kernel 6.1.0-18-amd64)", "Example Vendor"},
        {"vendor too long", {{"dmi/sys_vendor", std::string(300, 'v')}},
            "Debian GNU/Linux 12 (bookworm)", "12 (kernel 6.1.0-18-amd64)", "Model 7"},
        {"vendor not UTF-8", {{"dmi/sys_vendor", "Bad\xff"}}, "Debian GNU/Linux 12 (bookworm)",
            "12 (kernel 6.1.0-18-amd64)", "Model 7"},
    };
    for (const auto &c : cases) {
        SetUp();
        for (const auto &[file, content] : c.files) {
            if (content)
                write(file, *content);
            else
                std::filesystem::remove(path(file));
        }
        auto s = sample();
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->os, c.os) << c.name;
        EXPECT_EQ(s->osVersion, c.osVersion) << c.name;
        EXPECT_EQ(s->model, c.model) << c.name;
    }
}

TEST(SnapshotJson, KeysInOrderAndEmptyFieldsLeftOut)
{
    Snapshot s;
    // An empty snapshot writes only the seven fields that are always written.
    EXPECT_EQ(EncodeSnapshot(s),
        R"({"at":0,"cpu":0,"memory_used":0,"memory_total":0,"disk_free":0,"disk_total":0,)"
        R"("uptime":0})");

    s.at = 1704067200250;
    s.cpu = 12.5;
    s.memoryUsed = 1;
    s.memoryTotal = 2;
    s.diskFree = 3;
    s.diskTotal = 4;
    s.uptime = 5;
    s.os = "Linux";
    s.osVersion = "12";
    s.architecture = "amd64";
    s.cpuModel = "C<P>U";
    s.logicalCpus = 8;
    s.model = "M";
    // The second application has no version, date or kind, so only its name is written.
    s.applications = {{"editor", "2.1", 1706659200, "installed"}, {"tool", "", 0, ""}};
    s.applicationsAt = 1704067200000;
    s.applicationsTruncated = true;
    EXPECT_EQ(EncodeSnapshot(s),
        R"({"at":1704067200250,"cpu":12.5,"memory_used":1,"memory_total":2,"disk_free":3,)"
        R"("disk_total":4,"uptime":5,"os":"Linux","os_version":"12","architecture":"amd64",)"
        R"("cpu_model":"C\u003cP\u003eU","logical_cpus":8,"model":"M","applications":[)"
        R"({"name":"editor","version":"2.1","date":1706659200,"date_kind":"installed"},)"
        R"({"name":"tool"}],"applications_at":1704067200000,"applications_truncated":true})");
}

TEST(Texts, GoodTextAndCleaning)
{
    const std::string zz(256, 'z');
    struct Valid
    {
        std::string text;
        bool valid;
    };
    const Valid valid[] = {
        {"", true},
        {zz, true},
        {zz + "z", false},
        {"żółw", true},
        {"bad\xff", false},
        {"\xc0\xaf", false}, // overlong
        {"tab\t", false},
        {"del\x7f", false},
        {"c1\xc2\x85", false}, // U+0085
        {"nbsp\xc2\xa0", true},
    };
    for (const auto &c : valid)
        EXPECT_EQ(validText(c.text), c.valid) << c.text;

    auto repeat = [](const std::string &unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += unit;
        return out;
    };
    struct Clean
    {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const Clean clean[] = {
        {"  hi  ", 128, "hi"},
        {repeat("ż", 200), 128, repeat("ż", 64)},
        {repeat("€", 200), 128, repeat("€", 42)}, // 126 bytes: a 43rd would split
        {" \x01\x02\t \x1f ", 128, ""},
        {"a\xff"
         "b",
            128,
            "a\xef\xbf\xbd"
            "b"}, // an invalid byte becomes U+FFFD
        {"a\xff", 3, "a"}, // ... which takes three bytes
        {"x\x01y", 128, "xy"},
        {" a b \x01 ", 128, "a b"}, // trimmed again after dropping
        {"abcdef", 3, "abc"},
    };
    for (const auto &c : clean)
        EXPECT_EQ(cleanText(c.text, c.max), c.expected) << c.text;
}

} // namespace
} // namespace devicestats
