/*
 * Tests of the paste barrier and its digest: clipboardDigest's line-end normalisation and size
 * limits, and ClipboardBarrier's decoding, answers, throttling and stopping. The fixture's barrier
 * records written frames under a mutex and reads a fake clipboard, noting the non-main thread that
 * read it last. Most tests drive a FakeClock. After a wait is accepted, untilSleeping makes sure
 * the wait's thread sleeps inside its event loop before the test advances the clock, because
 * advance() resumes the wait on the calling thread. Assigning a new barrier destroys the old one,
 * which cancels and joins any running wait.
 */
#include "internal/agent/clipboard_barrier.h"

#include "internal/base/crypto.h"
#include "internal/net/test_support.h"
#include "internal/platform/clipboard_text_fake.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

namespace agent {
namespace {

using namespace std::chrono_literals;
using net::testing::spinUntil;

constexpr auto kPatience = 10s; // only for a thread to get going on a loaded machine

// All three ids are 32 lower-case hex digits, as the barrier requires.
constexpr std::string_view kIdA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kIdB = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kIdC = "00000000000000000000000000000000";

// Keys are in protocol, type, id, digest order. digestHex is inserted unchecked, so tests can pass
// malformed digests.
std::string waitFrame(std::string_view id, std::string_view digestHex)
{
    return R"({"protocol":"tn-clipboard-ready-v1","type":"wait","id":")" + std::string(id)
        + R"(","digest":")" + std::string(digestHex) + R"("})";
}

// The exact text the barrier writes for a result: protocol, type, id, then ok as a bare boolean.
std::string result(std::string_view id, bool ok)
{
    return R"({"protocol":"tn-clipboard-ready-v1","type":"result","id":")" + std::string(id)
        + R"(","ok":)" + (ok ? "true" : "false") + "}";
}

const std::string kReady = R"({"protocol":"tn-clipboard-ready-v1","type":"ready"})";
const std::string kHello = R"({"protocol":"tn-clipboard-ready-v1","type":"hello"})";

TEST(ClipboardDigestTest, LineEndsAreNormalisedAndLimitsKept)
{
    // SHA-256 of "one\ntwo\n" and of "one\ntwo".
    const std::string withEnd = "c3f9c8c283a2b1f2f1896f27a01cbe3cddc0c9d93f752e4639035a0f5b36f6e8";
    const std::string without = "21066d108d5319ecb5a1fc4454f42ef22fc5f1c7df49c31d90294950e0ea8b2c";
    const struct
    {
        std::string text;
        std::string hex;
    } same[] = {
        {"one\ntwo\n", withEnd},
        {"one\r\ntwo\r\n", withEnd},
        {"one\rtwo\r", withEnd},
        {"one\r\ntwo\r", withEnd},
        {"one\ntwo", without},
        {"one\r\ntwo", without},
    };
    for (const auto &c : same) {
        const auto digest = clipboardDigest(c.text);
        ASSERT_TRUE(digest) << c.text;
        EXPECT_EQ(base::HexEncode(std::string_view(
                      reinterpret_cast<const char *>(digest->data()), digest->size())),
            c.hex)
            << c.text;
    }
    // A CR before a CR LF pair is a line end of its own.
    EXPECT_EQ(clipboardDigest("a\r\r\nb"), clipboardDigest("a\n\nb"));
    // CR LF followed by a lone CR is two line ends, so it cannot equal a single one.
    EXPECT_NE(clipboardDigest("a\r\n\rb"), clipboardDigest("a\nb"));

    // 61440 CR LF pairs are 122880 bytes, the largest input taken, and they normalise to 61440
    // LFs, the largest normalised form taken.
    const std::string crlfHalf(61440, '\n');
    std::string crlfPairs;
    for (int i = 0; i < 61440; ++i)
        crlfPairs += "\r\n";
    EXPECT_TRUE(clipboardDigest(std::string(61440, 'a')));
    EXPECT_TRUE(clipboardDigest(""));
    // 122880 bytes that shrink to 61440: the limits meet.
    EXPECT_EQ(clipboardDigest(crlfPairs), clipboardDigest(crlfHalf));
    // Refused in turn: a NUL, invalid UTF-8, a surrogate, 61441 bytes that stay that long, 122880
    // plain bytes still over 61440 after normalising, and 122881 raw bytes refused before
    // normalising.
    const std::string none[] = {
        std::string("a\0b", 3),
        "caf\xe9", // not UTF-8
        "\xed\xa0\x80", // an encoded surrogate
        std::string(61441, 'a'), std::string(122880, 'a'),
        crlfPairs + "\n", // 122881 bytes before normalising
    };
    for (const auto &text : none)
        EXPECT_FALSE(clipboardDigest(text)) << text.size() << " bytes";
}

class ClipboardBarrierTest : public ::testing::Test
{
protected:
    // Each call builds a fresh barrier on the given clock with the fixture's writer, closed token
    // and clipboard. The reader records its thread only when it runs off the main thread, since
    // untilSleeping needs the wait's thread.
    std::unique_ptr<ClipboardBarrier> make(base::Clock &clock)
    {
        return std::make_unique<ClipboardBarrier>(
            [this](std::string_view frame) {
                std::lock_guard lock(m_mutex);
                m_written.emplace_back(frame);
            },
            closed,
            [this, read = ClipboardTextReader(clipboard)] {
                if (QThread::currentThread() != qApp->thread()) {
                    std::lock_guard lock(m_mutex);
                    m_waitThread = QThread::currentThread();
                }
                return read();
            },
            clock);
    }

    std::vector<std::string> written() const
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }

    // The wait's thread has made its first read and sleeps until the next tick. Its sleep is
    // registered with the clock before the thread has finished suspending, so the clock may be
    // advanced from here only once that thread runs its event loop.
    void untilSleeping()
    {
        // One sleeper means the wait has made its first read and registered its first sleep.
        ASSERT_TRUE(spinUntil([&] { return clock.sleeperCount() == 1; }, kPatience));
        QThread *thread = nullptr;
        {
            std::lock_guard lock(m_mutex);
            thread = m_waitThread;
        }
        ASSERT_NE(thread, nullptr);
        auto parked = std::make_shared<std::atomic<bool>>(false);
        // A probe moved to the wait's thread runs its queued lambda only when that thread's event
        // loop dispatches, which proves the loop is running. The probe deletes itself there.
        auto *probe = new QObject;
        probe->moveToThread(thread);
        QMetaObject::invokeMethod(
            probe,
            [probe, parked] {
                parked->store(true);
                probe->deleteLater();
            },
            Qt::QueuedConnection);
        ASSERT_TRUE(spinUntil([&] { return parked->load(); }, kPatience));
    }

    static std::string hexDigest(std::string_view text) { return base::Sha256Hex(text); }

    base::FakeClock clock;
    platform::FakeClipboardText clipboard;
    base::CancellationToken closed;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_written;
    QThread *m_waitThread = nullptr; // of the latest wait
    // Declared last, so it is built after the clock, clipboard, token and buffers its callbacks
    // use, and destroyed before them.
    std::unique_ptr<ClipboardBarrier> barrier = make(clock);
};

TEST_F(ClipboardBarrierTest, AnswersAtOnceWhenTheClipboardHoldsTheText)
{
    clipboard.setText("one\r\ntwo");
    ASSERT_TRUE(barrier->receive(waitFrame(kIdA, hexDigest("one\ntwo"))));
    ASSERT_TRUE(spinUntil([&] { return !written().empty(); }, kPatience));
    EXPECT_EQ(written(), std::vector<std::string> {result(kIdA, true)});
    EXPECT_TRUE(spinUntil([&] { return !barrier->serving(); }, kPatience));
    // The CR LF text matches the LF digest on the first read, so the wait never sleeps.
    EXPECT_EQ(clipboard.reads(), 1);
}

TEST_F(ClipboardBarrierTest, AnswersOnTheTickAfterTheTextArrives)
{
    clipboard.setText("old");
    ASSERT_TRUE(barrier->receive(waitFrame(kIdA, hexDigest("new"))));
    untilSleeping();
    // Ticks at 25 and 50 ms fire; with the read at 0 that makes 3 reads.
    clock.advance(50ms);
    EXPECT_EQ(clipboard.reads(), 3);
    EXPECT_TRUE(written().empty());
    clipboard.setText("new");
    // The next tick is due at 75 ms, and 74 ms is one short.
    clock.advance(24ms);
    EXPECT_TRUE(written().empty());
    // At 75 ms the tick reads "new". The result is written inside advance() on this thread, and
    // busy is already clear when it returns.
    clock.advance(1ms);
    EXPECT_EQ(written(), std::vector<std::string> {result(kIdA, true)});
    EXPECT_FALSE(barrier->serving());
}

TEST_F(ClipboardBarrierTest, AnswersFalseAfterTheLimitWhenNothingMatches)
{
    const struct
    {
        std::optional<std::string> clipboard;
        std::string wanted; // the digest a naive sender would compute
        std::string error;
    } cases[] = {
        {"other", hexDigest("text"), ""},
        {std::nullopt, hexDigest(""), ""},
        {"text", hexDigest("text"), "clipboard busy"},
        {std::string("te\0xt", 5), hexDigest(std::string("te\0xt", 5)), ""},
        {std::string(61441, 'a'), hexDigest(std::string(61441, 'a')), ""},
        {"caf\xe9", hexDigest("caf\xe9"), ""},
    };
    // Each clipboard differs, has no text, fails to read or can never be digested, so every wait
    // runs to its limit.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wanted);
        clipboard.setText(c.clipboard);
        if (!c.error.empty())
            clipboard.setError(c.error);
        barrier = make(clock);
        m_written.clear();
        const int before = clipboard.reads();
        ASSERT_TRUE(barrier->receive(waitFrame(kIdA, c.wanted)));
        untilSleeping();
        clock.advance(1799ms);
        EXPECT_TRUE(written().empty());
        // At once and on every tick before the limit.
        EXPECT_EQ(clipboard.reads() - before, 72);
        clock.advance(1ms);
        EXPECT_EQ(written(), std::vector<std::string> {result(kIdA, false)});
        EXPECT_FALSE(barrier->serving());
    }
}

TEST_F(ClipboardBarrierTest, StoppedWaitsWriteNothing)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "barrier destroyed" : "engine closed");
        base::CancellationToken engineClosed;
        // closed is assigned before make() so that the new barrier's stop is a child of this
        // round's token.
        closed = engineClosed;
        barrier = make(clock);
        clipboard.setText("old");
        ASSERT_TRUE(barrier->receive(waitFrame(kIdA, hexDigest("new"))));
        untilSleeping();
        clipboard.setText("new");
        if (destroy) {
            barrier.reset();
        } else {
            // Canceling the engine's token cancels the barrier's child stop, and the test expects
            // busy to be clear as soon as cancel returns.
            engineClosed.cancel();
            EXPECT_FALSE(barrier->serving());
        }
        // Either way the sleep has left the clock, so advancing it can no longer resume the wait
        // or make it write.
        EXPECT_EQ(clock.sleeperCount(), 0u);
        clock.advance(2s);
        EXPECT_TRUE(written().empty());
    }
}

TEST_F(ClipboardBarrierTest, ThrottlesWaits)
{
    clipboard.setText("text");
    const std::string digest = hexDigest("text");
    ASSERT_TRUE(barrier->receive(waitFrame(kIdA, digest)));
    ASSERT_TRUE(spinUntil([&] { return !barrier->serving(); }, kPatience));

    // 50 ms after the last accepted wait: dropped without an answer.
    clock.advance(50ms);
    ASSERT_TRUE(barrier->receive(waitFrame(kIdB, digest)));
    EXPECT_FALSE(barrier->serving());
    // Exactly 100 ms after the first wait the spacing is met, since only a gap under 100 ms is
    // dropped, so kIdC is served.
    clock.advance(50ms);
    ASSERT_TRUE(barrier->receive(waitFrame(kIdC, digest)));
    ASSERT_TRUE(spinUntil([&] { return written().size() == 2; }, kPatience));
    EXPECT_EQ(written(), (std::vector<std::string> {result(kIdA, true), result(kIdC, true)}));
    // One read per served wait, each matching at once; the dropped kIdB never reads.
    EXPECT_EQ(clipboard.reads(), 2);
}

TEST_F(ClipboardBarrierTest, DropsWaitsWhileOneIsServed)
{
    clipboard.setText("text");
    ASSERT_TRUE(barrier->receive(waitFrame(kIdA, hexDigest("other"))));
    untilSleeping();
    // At 200 ms the spacing is met, so kIdB is rejected only because kIdA is still busy.
    clock.advance(200ms);
    // Would match at once if it were served.
    ASSERT_TRUE(barrier->receive(waitFrame(kIdB, hexDigest("text"))));
    // This reaches kIdA's 1800 ms limit, and kIdA answers false.
    clock.advance(1600ms);
    EXPECT_EQ(written(), std::vector<std::string> {result(kIdA, false)});
    EXPECT_FALSE(barrier->serving());
    // Served again once the result is out.
    ASSERT_TRUE(barrier->receive(waitFrame(kIdC, hexDigest("text"))));
    ASSERT_TRUE(spinUntil([&] { return written().size() == 2; }, kPatience));
    EXPECT_EQ(written().back(), result(kIdC, true));
}

TEST_F(ClipboardBarrierTest, ReadyIsSentOncePerBarrier)
{
    EXPECT_TRUE(barrier->receive(kHello));
    // Other-case keys still decode as a hello, but ready was already sent, so nothing more is
    // written.
    EXPECT_TRUE(barrier->receive(R"({"PROTOCOL":"tn-clipboard-ready-v1","Type":"hello"})"));
    EXPECT_EQ(written(), std::vector<std::string> {kReady});
}

TEST_F(ClipboardBarrierTest, RunsOnTheSystemClock)
{
    clipboard.setText("old");
    barrier = make(base::SystemClock());
    ASSERT_TRUE(barrier->receive(waitFrame(kIdA, hexDigest("new"))));
    // A second read means the first sleep has passed, so the text changes while the wait is
    // polling.
    ASSERT_TRUE(spinUntil([&] { return clipboard.reads() >= 2; }, kPatience));
    clipboard.setText("new");
    ASSERT_TRUE(spinUntil([&] { return !written().empty(); }, kPatience));
    EXPECT_EQ(written(), std::vector<std::string> {result(kIdA, true)});

    // A wait sleeping on a real timer ends with its barrier.
    barrier = make(base::SystemClock());
    clipboard.setText("old");
    ASSERT_TRUE(barrier->receive(waitFrame(kIdB, hexDigest("new"))));
    ASSERT_TRUE(spinUntil([&] { return clipboard.reads() >= 3; }, kPatience));
    // reset() cancels the real timer's sleep and joins the thread, so only the first barrier's
    // result is ever written.
    barrier.reset();
    EXPECT_EQ(written().size(), 1u);
}

TEST_F(ClipboardBarrierTest, DecodesStrictly)
{
    enum Outcome { NotClaimed, Dropped, Served, Ready };
    const std::string digest = hexDigest("wanted");
    std::string upper = digest;
    for (char &ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string wait = waitFrame(kIdA, digest);
    std::string longest = wait;
    // Spaces pad the frame to exactly 512 bytes, the largest frame taken. One more space makes it
    // too long to be claimed at all.
    longest.resize(512, ' ');
    const std::string body
        = std::string(R"("id":")") + std::string(kIdA) + R"(","digest":")" + digest + R"(")";
    // Keys match in any case and hex digests in either case, but ids must be lower case. Frames
    // are claimed but dropped for: any ok key, even false or null; an unknown key; bad ids or
    // digests; text after the object; an id of the wrong type; a type other than exactly wait or
    // hello; and a hello with extra fields. Frames are not claimed when they are over 512 bytes,
    // have a missing, differently cased or non-string protocol, or are not a leading object.
    const struct
    {
        std::string text;
        Outcome outcome;
    } cases[] = {
        {wait, Served},
        {waitFrame(kIdA, upper), Served},
        {wait + " \r\n\t", Served},
        {longest, Served},
        {R"({"Digest":")" + digest + R"(","ID":")" + std::string(kIdA)
                + R"(","TYPE":"wait","Protocol":"tn-clipboard-ready-v1"})",
            Served},
        {R"({"protocol":"tn-clipboard-ready-v1","type":"wait",)" + body + R"(,"note":1})", Dropped},
        {R"({"protocol":"tn-clipboard-ready-v1","type":"wait",)" + body + R"(,"ok":false})",
            Dropped},
        {R"({"protocol":"tn-clipboard-ready-v1","type":"wait",)" + body + R"(,"ok":null})",
            Dropped},
        {waitFrame("0123456789ABCDEF0123456789ABCDEF", digest), Dropped},
        {waitFrame(kIdA.substr(1), digest), Dropped},
        {waitFrame(kIdA, digest.substr(1)), Dropped},
        {waitFrame(kIdA, "g" + digest.substr(1)), Dropped},
        {wait + "x", Dropped},
        {wait + "{}", Dropped},
        {R"({"protocol":"tn-clipboard-ready-v1","type":"wait","id":1,"digest":")" + digest
                + R"("})",
            Dropped},
        {R"({"protocol":"tn-clipboard-ready-v1","type":"result",)" + body + "}", Dropped},
        {R"({"protocol":"tn-clipboard-ready-v1","type":"Wait",)" + body + "}", Dropped},
        {kHello, Ready},
        {R"({"protocol":"tn-clipboard-ready-v1","type":"hello","id":")" + std::string(kIdA)
                + R"("})",
            Dropped},
        {R"({"protocol":"tn-clipboard-ready-v1","type":"hello","ok":true})", Dropped},
        {R"({"protocol":"tn-clipboard-ready-v1"})", Dropped},
        {longest + " ", NotClaimed},
        {R"({"protocol":"tn-chat-v1","type":"wait",)" + body + "}", NotClaimed},
        {R"({"protocol":"TN-CLIPBOARD-READY-V1","type":"wait",)" + body + "}", NotClaimed},
        {R"({"protocol":1,"type":"wait",)" + body + "}", NotClaimed},
        {R"({"type":"wait",)" + body + "}", NotClaimed},
        {"[" + wait + "]", NotClaimed},
        {"wait", NotClaimed},
        {"", NotClaimed},
    };
    clipboard.setText("other"); // a served wait stays busy until its barrier ends
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh barrier per case starts the hello flag and the wait spacing over, and cancels
        // and joins the previous case's wait.
        barrier = make(clock);
        m_written.clear();
        // receive returns true for every claimed frame, whether it is served or dropped.
        EXPECT_EQ(barrier->receive(c.text), c.outcome != NotClaimed);
        EXPECT_EQ(barrier->serving(), c.outcome == Served);
        if (c.outcome == Served)
            untilSleeping(); // so that the next make() ends it from this thread
        // Only a hello writes at once; a served wait is still sleeping and has written nothing.
        EXPECT_EQ(written(),
            c.outcome == Ready ? std::vector<std::string> {kReady} : std::vector<std::string> {});
    }
}

} // namespace
} // namespace agent
