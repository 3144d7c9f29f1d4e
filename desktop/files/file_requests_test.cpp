/*
 * Checks the request channel and the listing parsers against a scripted file peer, on a fake clock
 * that Drive moves forward whenever something sleeps. The request tests follow ids across windows
 * of one session, the mapping of refused answers to failures, the 20 s time-out, pacing under the
 * host's window and resending after RATE_LIMITED. The listing tests feed ParseListPage, ParseHello
 * and ListRemoteAsync hand-made answers. Every RequestsTest channel shares one FileSession, and
 * the peer answers only the channel attached last.
 */
#include "desktop/files/file_requests.h"

#include "desktop/files/files_test_support.h"
#include "desktop/files/remote_listing.h"

#include <gtest/gtest.h>

namespace desktop::files {
namespace {

using namespace testing;

// A peer that answers every request from a script only (no host behind it).
class RequestsTest : public sessionfiles::testing::SessionTest
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        // One session for every channel a test makes, so ids keep counting across them.
        m_session = std::make_shared<FileSession>(m_clock);
        m_peer = std::make_unique<FilePeer>(session(), m_clock);
        // The default script answers every request with ok true and nothing more, so the host
        // session never answers in these tests.
        m_peer->script = [](const Value &r) -> std::optional<Value> { return FilePeer::Reply(r); };
    }

    std::unique_ptr<FileChannel> channel()
    {
        // Each call attaches the peer to the new channel; from then on its answers reach only this
        // one.
        auto made = std::make_unique<FileChannel>(m_session, m_peer->Sender());
        m_peer->Attach(*made);
        return made;
    }

    base::FakeClock m_clock;
    std::shared_ptr<FileSession> m_session;
    std::unique_ptr<FilePeer> m_peer;
};

TEST_F(RequestsTest, IdsBelongToTheSessionSoALateAnswerNeverCompletesANewWindowsRequest)
{
    auto first = channel();
    ASSERT_TRUE(Drive(first->Rpc("hello"), m_clock));
    // The session's counter starts at 100, so its first request is 101.
    EXPECT_EQ(m_peer->requests.back()["id"], 101);
    EXPECT_EQ(m_peer->requests.back()["protocol"], kFilesProtocol);

    // The old window's request waits; the window closes; a new window of the session asks.
    m_peer->silent = true;
    auto waiting = first->Rpc("list");
    first->Close();
    // The peer stays silent, so only Close ends this request, and it ends cancelled.
    auto closed = Drive(std::move(waiting), m_clock);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Kind(), FailureKind::Canceled);
    const Value late = m_peer->requests.back();
    EXPECT_EQ(late["id"], 102);

    auto second = channel();
    auto asking = second->Rpc("list");
    // Rpc has sent its frame before the task is driven, so the last request already holds 103: the
    // session went on counting after the closed window's 101 and 102.
    EXPECT_EQ(m_peer->requests.back()["id"], 103);
    // The late NOT_FOUND carries id 102, which is not pending on this channel, so it is ignored
    // and 103 stays pending.
    second->Receive(FilePeer::Error(late, "NOT_FOUND"));
    EXPECT_EQ(second->Pending(), 1u);
    second->Receive(FilePeer::Reply(m_peer->requests.back()));
    EXPECT_TRUE(Drive(std::move(asking), m_clock));
}

TEST_F(RequestsTest, AnswersBecomeFailuresByTheirCode)
{
    auto ch = channel();
    struct Case
    {
        std::optional<const char *> error;
        FailureKind kind;
        const char *message;
    };
    const Case cases[] = {
        {"NOT_FOUND", FailureKind::InputOutput, "NOT_FOUND"},
        {std::nullopt, FailureKind::InputOutput, "TRANSFER_FAILED"},
    };
    for (const Case &c : cases) {
        // Replaced for each case; the reference to c holds because each Rpc is driven to its end
        // within the iteration.
        m_peer->script = [&](const Value &r) -> std::optional<Value> {
            Value v = Value::object();
            v["ok"] = false;
            if (c.error)
                v["error"] = *c.error;
            return FilePeer::Reply(r, v);
        };
        auto result = Drive(ch->Rpc("list"), m_clock);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Kind(), c.kind);
        EXPECT_EQ(result.error().Message(), c.message);
    }
    // Failed answers leave the pending set just as good ones do.
    EXPECT_EQ(ch->Pending(), 0u);
}

TEST_F(RequestsTest, NoAnswerWithinTwentySecondsIsATimeOutAndTheLateAnswerIsDropped)
{
    auto ch = channel();
    m_peer->silent = true;
    const auto start = m_clock.steadyNow();
    // Quarter-second steps bring the 20 s wait to about 80 clock moves; the elapsed time is
    // checked only as a lower bound.
    auto result = Drive(ch->Rpc("hello"), m_clock, 250ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Kind(), FailureKind::Timeout);
    EXPECT_GE(m_clock.steadyNow() - start, kRequestTimeout);
    EXPECT_EQ(ch->Pending(), 0u);
    // An answer after the time-out finds no pending request and changes nothing.
    ch->Receive(FilePeer::Reply(m_peer->requests.back()));
    EXPECT_EQ(ch->Pending(), 0u);
}

TEST_F(RequestsTest, ThreeThousandRequestsInARowStayBelowTheHostsWindow)
{
    auto ch = channel();
    const auto start = m_clock.steadyNow();
    auto run = [](FileChannel &c) -> QCoro::Task<Outcome<int>> {
        for (int i = 0; i < 3000; ++i) {
            auto r = co_await c.Rpc("read");
            if (!r)
                co_return Fail(r.error());
        }
        co_return 3000;
    };
    // The pacer lets at most 480 through per second, under the peer's 500: 3000 requests need
    // seven batches, and the seventh cannot start before 6 s have passed.
    auto done = Drive(run(*ch), m_clock);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(m_peer->rateLimited, 0);
    // Paced: 3000 requests at under 500 a second take at least six seconds.
    EXPECT_GE(m_clock.steadyNow() - start, 6s);
}

TEST_F(RequestsTest, ARequestRefusedByAFullWindowIsSentAgainAfterItTurns)
{
    // A host whose window is smaller than we expect: requests are refused, never failed.
    m_peer->limit = 300;
    // The peer refuses a window's 301st send while the pacer would let 480 through, so refusals
    // come and Limited must hold the pacer back.
    auto ch = channel();
    auto run = [](FileChannel &c) -> QCoro::Task<Outcome<int>> {
        for (int i = 0; i < 1000; ++i) {
            auto r = co_await c.Rpc("read");
            if (!r)
                co_return Fail(r.error());
        }
        co_return 1000;
    };
    auto done = Drive(run(*ch), m_clock);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_GT(m_peer->rateLimited, 0);
    // Each refused frame shows up as one extra request: all 1000 reads succeeded, each once,
    // through the resend under its new id.
    EXPECT_EQ(m_peer->requests.size(), 1000u + static_cast<std::size_t>(m_peer->rateLimited));
}

TEST_F(RequestsTest, ASendThatFailsEndsTheRequest)
{
    // A sender that reports every frame unsent; no peer is attached.
    auto ch = std::make_unique<FileChannel>(
        m_session, [](PeerFrame) -> QCoro::Task<bool> { co_return false; });
    auto result = Drive(ch->Rpc("hello"), m_clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Kind(), FailureKind::InputOutput);
    // A failed send also leaves no pending request behind.
    EXPECT_EQ(ch->Pending(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Listing

Value entry(const std::string &name, std::int64_t size)
{
    // A file member of a listing answer: name, size in bytes, not a directory.
    Value e = Value::object();
    e["name"] = name;
    e["size"] = size;
    e["directory"] = false;
    return e;
}

TEST(ListPageTest, SizesAboveTwoGigabytesAndInvalidNamesAreLeftOut)
{
    Value reply = Value::object();
    // 2147483648 is kept and one more is dropped, as are the negative size, the names CON and dot.
    // and the bare 7 that is no object; only max and .hidden remain.
    reply["entries"] = Value::array({entry("max", 2147483648LL), entry("over", 2147483649LL),
        entry("negative", -1), entry("CON", 1), entry("dot.", 1), entry(".hidden", 3), 7});
    auto page = ParseListPage(reply);
    ASSERT_TRUE(page);
    std::vector<QString> names;
    for (const Entry &e : page->Entries)
        names.push_back(e.Name);
    EXPECT_EQ(names, (std::vector<QString> {QStringLiteral("max"), QStringLiteral(".hidden")}));
    // An answer without a truncated member reads as a complete page.
    EXPECT_FALSE(page->Truncated);
}

TEST(HelloTest, LocationsDefaultsAndRepeatedNames)
{
    auto plain = ParseHello(Value::object());
    EXPECT_TRUE(plain.Locations.empty());
    EXPECT_EQ(plain.Root, QStringLiteral("~"));
    EXPECT_EQ(plain.Path, QStringLiteral("."));
    EXPECT_FALSE(plain.Location);

    // The feature 3 and the location 7 are skipped; the second location named Home takes the first
    // one's place, so the list is Home with d2, then Disk with d1.
    auto full = ParseHello(base::json::Parse(R"({"features":["zip-v1",3],
        "locations":[{"id":"home","name":"Home"},{"id":"d1","name":"Disk"},{"id":"d2","name":"Home"},7],
        "location":"d1","root":"/media/x","path":"docs"})")
                               .value());
    EXPECT_TRUE(full.Has("zip-v1"));
    EXPECT_FALSE(full.Has("text-edit-v1"));
    ASSERT_EQ(full.Locations.size(), 2u);
    EXPECT_EQ(full.Locations[0], std::make_pair(QStringLiteral("Home"), QStringLiteral("d2")));
    EXPECT_EQ(full.NameOf(QStringLiteral("d1")), QStringLiteral("Disk"));
    EXPECT_EQ(full.Root, QStringLiteral("/media/x"));
    EXPECT_EQ(full.Path, QStringLiteral("docs"));
}

struct PagingCase
{
    const char *name;
    std::vector<std::int64_t> nexts; // one per page; -1 ends the listing
    std::size_t perPage;
    bool ok;
    // How many list requests the peer must have seen.
    std::size_t requests;
};

TEST_F(RequestsTest, PagingFollowsNextWithinItsLimits)
{
    // Traced: with next 3 twice, the second page points at the offset it came from and is refused
    // after two requests; 100000 is the largest next accepted; at 5000 entries a page the listing
    // stops, ok, after two pages at 10000 entries although the peer still says truncated.
    const PagingCase cases[] = {
        {"two pages", {3, -1}, 3, true, 2},
        {"next not advancing", {3, 3}, 3, false, 2},
        {"next at 100000", {100000, -1}, 1, true, 2},
        {"next beyond 100000", {100001}, 1, false, 1},
        {"stops at 10000", {5000, 10000, 15000, 20000}, 5000, true, 2},
    };
    for (const PagingCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t page = 0;
        m_peer->requests.clear();
        // page counts the answers given; nexts.at throws should the listing ask for more pages
        // than the case has.
        m_peer->script = [&](const Value &r) -> std::optional<Value> {
            Value v = Value::object();
            v["entries"] = Value::array();
            for (std::size_t i = 0; i < c.perPage; ++i)
                v["entries"].push_back(
                    entry("f" + std::to_string(page) + "-" + std::to_string(i), 1));
            const std::int64_t next = c.nexts.at(page++);
            if (next >= 0) {
                v["truncated"] = true;
                v["next"] = next;
            }
            return FilePeer::Reply(r, v);
        };
        auto ch = channel();
        auto listed = Drive(ListRemoteAsync(*ch, [] { return QStringLiteral("docs"); }), m_clock);
        EXPECT_EQ(bool(listed), c.ok);
        EXPECT_EQ(m_peer->requests.size(), c.requests);
        if (!listed) {
            // Refused paging ends with a failure whose message is empty.
            EXPECT_EQ(listed.error().Message(), "");
        }
        EXPECT_EQ(m_peer->requests.front()["path"], "docs");
        // The first page is asked from offset 0 of the path the callback gives.
        EXPECT_EQ(m_peer->requests.front()["offset"], 0);
    }
}

} // namespace
} // namespace desktop::files
