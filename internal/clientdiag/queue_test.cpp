#include "internal/clientdiag/queue.h"

#include "internal/platform/test_env.h"

#include <QCoroTask>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/magic.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#ifndef SYS_cachestat
#define SYS_cachestat 451 // the same on every architecture; older headers lack it
#endif

namespace clientdiag {
namespace {

using namespace std::chrono_literals;

// Pages of a file written but not yet on disk (dirty or being written back); nothing when the
// kernel cannot tell (before 6.5) or the file system keeps no disk copy.
std::optional<std::uint64_t> unsyncedPages(const std::string &path)
{
    struct statfs fs
    {
    };
    if (::statfs(path.c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC)
        return std::nullopt;
    struct
    {
        std::uint64_t offset = 0;
        std::uint64_t length = 0; // to the end
    } range;
    struct
    {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } stat {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const long done = ::syscall(SYS_cachestat, fd, &range, &stat, 0);
    ::close(fd);
    if (done != 0)
        return std::nullopt;
    return stat.dirty + stat.writeback;
}

std::string idOf(int n)
{
    char buffer[33];
    std::snprintf(buffer, sizeof buffer, "%032x", n);
    return buffer;
}

class QueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_dir = m_tmp.path().toStdString() + "/queue";
    }

    // A valid event of the fake clock's present; operations tell events apart.
    Event event(int n, std::int64_t ageSeconds = 0, const std::string &operation = {})
    {
        Event e = New("core", operation.empty() ? "op-" + std::to_string(n) : operation,
            "NATIVE_ERROR", "0.4.3", 62, m_clock);
        e.id = idOf(n);
        e.time -= ageSeconds;
        return e;
    }

    // Writes a file as another process would, without the queue's rules.
    void put(const std::string &name, const std::string &content)
    {
        ::mkdir(m_dir.c_str(), 0700);
        std::ofstream(m_dir + "/" + name, std::ios::binary) << content;
    }
    void put(const Event &e) { put(e.id + ".json", encodeEvent(e)); }

    std::set<std::string> files() const
    {
        std::set<std::string> names;
        if (DIR *d = ::opendir(m_dir.c_str())) {
            while (const dirent *e = ::readdir(d)) {
                if (e->d_name[0] != '.')
                    names.insert(e->d_name);
            }
            ::closedir(d);
        }
        return names;
    }

    static std::vector<std::string> ids(const std::vector<Event> &events)
    {
        std::vector<std::string> out;
        for (const auto &e : events)
            out.push_back(e.id);
        return out;
    }

    QTemporaryDir m_tmp;
    std::string m_dir;
    base::FakeClock m_clock;
};

TEST_F(QueueTest, InvalidEventsAreNotStored)
{
    Queue queue(m_dir, m_clock);
    const std::function<void(Event &)> changes[] = {
        [](Event &e) { e.operation = "Connect"; },
        [](Event &e) { e.build = 10000001; },
        [](Event &e) { e.count = 0; },
        [](Event &e) { e.exitCode = 4294967296LL; },
        [](Event &e) { e.platform = "windows macos"; },
        // Valid by the rules, but too long to be read back: it would stay forever.
        [](Event &e) { e.version = std::string(3000, '1') + ".2.3"; },
    };
    for (const auto &change : changes) {
        Event e = event(1);
        change(e);
        queue.Record(e);
    }
    EXPECT_TRUE(files().empty());
    queue.Record(event(1));
    EXPECT_EQ(files(), std::set<std::string> {idOf(1) + ".json"});
    struct stat st
    {
    };
    ASSERT_EQ(::stat(m_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(QueueTest, ListingKeepsDeletesOrIgnoresFiles)
{
    Queue queue(m_dir, m_clock);
    Event unknownVersion = event(1);
    unknownVersion.version = "unknown";
    put(unknownVersion);
    put(idOf(2) + ".json", encodeEvent(event(3))); // named after another id
    put(event(4, kMaxAgeSeconds)); // exactly seven days: kept
    put(event(5, kMaxAgeSeconds + 1)); // a second older: deleted
    put(idOf(6) + ".json", "{not json");
    Event big = event(7);
    put(big.id + ".json",
        encodeEvent(big) + std::string(kMaxEventBytes + 1 - encodeEvent(big).size(), ' '));
    ::mkdir((m_dir + "/" + idOf(8) + ".json").c_str(), 0700);
    put("0123456789ABCDEF0123456789ABCDEF.json", encodeEvent(event(9)));
    put("event-abc.tmp", "partial");
    put("notes.txt", "x");
    ASSERT_EQ(::symlink((m_dir + "/" + idOf(4) + ".json").c_str(),
                  (m_dir + "/" + idOf(10) + ".json").c_str()),
        0);
    put(event(11));

    EXPECT_EQ(ids(queue.Pending()), (std::vector<std::string> {idOf(4), idOf(11)}));
    EXPECT_EQ(files(),
        (std::set<std::string> {idOf(4) + ".json", idOf(7) + ".json", idOf(8) + ".json",
            "0123456789ABCDEF0123456789ABCDEF.json", "event-abc.tmp", "notes.txt",
            idOf(10) + ".json", idOf(11) + ".json"}));
}

TEST_F(QueueTest, PendingIsOldestFirstInBatches)
{
    Queue queue(m_dir, m_clock);
    for (int n = 1; n <= 40; ++n)
        put(event(n, 100 - n));
    // Equal times go by id.
    put(event(0x50, 100 - 7));
    const auto pending = queue.Pending();
    ASSERT_EQ(pending.size(), kBatch);
    EXPECT_EQ(pending[0].id, idOf(1));
    EXPECT_EQ(pending[6].id, idOf(7));
    EXPECT_EQ(pending[7].id, idOf(0x50));
    EXPECT_EQ(pending[31].id, idOf(31));
}

TEST_F(QueueTest, CapHoldsWhateverIsAlreadyThere)
{
    Queue queue(m_dir, m_clock);
    for (int n = 1; n <= 600; ++n)
        put(event(n, 1000 - n));
    queue.Record(event(1000));
    const auto names = files();
    EXPECT_EQ(names.size(), kMaxEvents);
    EXPECT_FALSE(names.contains(idOf(89) + ".json"));
    EXPECT_TRUE(names.contains(idOf(90) + ".json"));
    EXPECT_TRUE(names.contains(idOf(1000) + ".json"));
}

TEST_F(QueueTest, RepeatsRaiseTheCountInsteadOfEvictingOthers)
{
    Queue queue(m_dir, m_clock);
    for (int n = 1; n <= 511; ++n)
        put(event(n, 1000 - n));
    for (int i = 0; i < 20; ++i)
        queue.Record(event(5000 + i, 0, "session-event"));
    EXPECT_EQ(files().size(), 512u);
    EXPECT_TRUE(files().contains(idOf(1) + ".json"));
    EXPECT_TRUE(files().contains(idOf(5000) + ".json"));
    std::ifstream in(m_dir + "/" + idOf(5000) + ".json");
    auto stored = decodeEvent(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->count, 20);

    // A different code, kind or device is another failure.
    Event other = event(6000, 0, "session-event");
    other.deviceId = "123456789012";
    queue.Record(other);
    EXPECT_TRUE(files().contains(idOf(6000) + ".json"));
    EXPECT_FALSE(files().contains(idOf(1) + ".json"));

    // A full count starts a new event.
    Event many = event(7000, 0, "update-check");
    many.count = kMaxCount;
    queue.Record(many);
    queue.Record(event(7001, 0, "update-check"));
    EXPECT_TRUE(files().contains(idOf(7001) + ".json"));
}

TEST_F(QueueTest, FoldedEventLivesAsLongAsItsNewestRepeat)
{
    constexpr auto kDay = std::chrono::seconds(86400);
    Queue queue(m_dir, m_clock);
    const Event first = event(1, 0, "session-event");
    queue.Record(first);
    m_clock.advance(6 * kDay);
    queue.Record(event(2, 0, "session-event"));
    m_clock.advance(2 * kDay);

    const auto pending = queue.Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, first.id);
    EXPECT_EQ(pending[0].time, first.time); // the record keeps its first time
    EXPECT_EQ(pending[0].count, 2);

    // Seven days after the repeat it goes, as a file of another writer goes seven days after
    // its time.
    m_clock.advance(5 * kDay);
    put(event(3, kMaxAgeSeconds));
    EXPECT_EQ(ids(queue.Pending()), (std::vector<std::string> {idOf(1), idOf(3)}));
    m_clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(queue.Pending().empty());
}

TEST_F(QueueTest, FlushUploadsTheOldestBatchAndKeepsItOnFailure)
{
    Queue queue(m_dir, m_clock);
    for (int n = 1; n <= 40; ++n)
        put(event(n, 100 - n));
    std::vector<std::vector<std::string>> uploads;
    bool fail = true;
    auto upload
        = [&](base::CancellationToken, std::vector<Event> events) -> QCoro::Task<base::Status> {
        uploads.push_back(ids(events));
        if (fail)
            co_return base::fail("diagnostic delivery pending");
        co_return base::Status();
    };

    auto failed = QCoro::waitFor(queue.Flush({}, upload));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "diagnostic delivery pending");
    EXPECT_EQ(files().size(), 40u);

    fail = false;
    ASSERT_TRUE(QCoro::waitFor(queue.Flush({}, upload)));
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].size(), kBatch);
    EXPECT_EQ(uploads[1].front(), idOf(1));
    EXPECT_EQ(files().size(), 8u);
    ASSERT_TRUE(QCoro::waitFor(queue.Flush({}, upload)));
    EXPECT_EQ(uploads[2].size(), 8u);
    EXPECT_TRUE(files().empty());

    ASSERT_TRUE(QCoro::waitFor(queue.Flush({}, upload)));
    EXPECT_EQ(uploads.size(), 3u); // nothing pending: no upload
}

TEST_F(QueueTest, RepeatDuringUploadIsNotLostWithTheBatch)
{
    Queue queue(m_dir, m_clock);
    queue.Record(event(1, 0, "connect"));
    auto upload = [&](base::CancellationToken, std::vector<Event>) -> QCoro::Task<base::Status> {
        queue.Record(event(2, 0, "connect"));
        co_return base::Status();
    };
    ASSERT_TRUE(QCoro::waitFor(queue.Flush({}, upload)));
    EXPECT_EQ(files(), std::set<std::string> {idOf(2) + ".json"});
}

// Repeats fold into the remembered event without a listing, but only while its file is the one
// the queue wrote: what another writer did to it in between is honoured, never overwritten.
TEST_F(QueueTest, RepeatsHonourWhatAnotherWriterDidToTheFile)
{
    auto countOf = [this](int n) {
        std::ifstream in(m_dir + "/" + idOf(n) + ".json");
        auto stored = decodeEvent(std::string(std::istreambuf_iterator<char>(in), {}));
        return stored ? stored->count : 0;
    };
    Queue queue(m_dir, m_clock);
    queue.Record(event(1, 0, "connect"));
    queue.Record(event(2, 0, "connect"));
    EXPECT_EQ(countOf(1), 2);

    // Another process uploaded and deleted it: the next repeat is a new event, not a revival.
    ASSERT_EQ(::unlink((m_dir + "/" + idOf(1) + ".json").c_str()), 0);
    queue.Record(event(3, 0, "connect"));
    EXPECT_EQ(files(), std::set<std::string> {idOf(3) + ".json"});
    EXPECT_EQ(countOf(3), 1);

    // Another process folded its own repeats into it: the count goes on from theirs.
    Event theirs = event(3, 0, "connect");
    theirs.count = 7;
    put(theirs);
    queue.Record(event(4, 0, "connect"));
    EXPECT_EQ(files(), std::set<std::string> {idOf(3) + ".json"});
    EXPECT_EQ(countOf(3), 8);
}

// A repeat folded into the remembered event is on disk before it is put in place, as every
// write: a power loss right after Record cannot take the event or its count.
TEST_F(QueueTest, AFoldedRepeatIsOnDiskWhenRecordReturns)
{
    Queue queue(m_dir, m_clock);
    queue.Record(event(1, 0, "connect"));
    const std::string path = m_dir + "/" + idOf(1) + ".json";
    for (int n = 2; n <= 5; ++n) {
        queue.Record(event(n, 0, "connect"));
        const auto unsynced = unsyncedPages(path);
        if (!unsynced)
            GTEST_SKIP() << "the kernel cannot tell what is on disk here";
        EXPECT_EQ(*unsynced, 0u) << n;
    }
    EXPECT_EQ(files(), std::set<std::string> {idOf(1) + ".json"});
}

TEST_F(QueueTest, AcknowledgeDeletesOnlyWellFormedIds)
{
    Queue queue(m_dir, m_clock);
    queue.Record(event(1));
    queue.Record(event(2));
    put("keep.json", "x");
    queue.Acknowledge({idOf(1), "../queue/" + idOf(2), "KEEP", idOf(3)});
    EXPECT_EQ(files(), (std::set<std::string> {idOf(2) + ".json", "keep.json"}));
}

TEST_F(QueueTest, WritersAtOnceLoseNothing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            Queue queue(m_dir, m_clock); // one queue each, as separate processes have
            for (int i = 0; i < 25; ++i)
                queue.Record(event(t * 100 + i));
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(files().size(), 100u);
}

TEST(UserDirectory, NamedByTheOriginTextUnderLocalData)
{
    platform::ScopedEnv env;
    env.set("XDG_DATA_HOME", "/data/ann");
    EXPECT_EQ(UserDirectory("https://remote.example.com"),
        "/data/ann/HalcyraRemote/diagnostics-auto/d4b64e4b29f0e3be943403db9947dc23");
    EXPECT_EQ(UserDirectory("https://remote.example.com/"),
        "/data/ann/HalcyraRemote/diagnostics-auto/12967944f7b0c48199883e3d7af0e7ee");
}

} // namespace
} // namespace clientdiag
