/*
 * Tests RemoteWindow inside the SessionViewTest fixture, which supplies a fake core (m_core) that
 * records calls and can queue, hold or fail answers, a fake clock stepped with settle(), and
 * find() for named widgets. Each test drives the view by feeding engine events to Receive,
 * clicking widgets or sending Qt key, mouse and wheel events. It then checks what reached the core
 * (peer texts, key strings, commands), the labels and visibility of named widgets, and the records
 * of failures. FakeFrames stands in for the shared-memory frame reader so tests can number, stall,
 * tear or fail reads. Subclasses add keyboard setup with a scripted file-protocol answer, scripted
 * reconnect attempts, and the window-hosting and style checks.
 */
#include "desktop/session/remote_window.h"

#include "desktop/look/appearance.h"
#include "desktop/session/session_view_fixture.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/core_exception.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "internal/base/base64.h"
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace desktop {
namespace {

using Value = base::json::Value;
using namespace std::chrono_literals;

// Wraps a CoreException with the given code and the "connect" operation, so table rows can be
// compared against core codes such as SESSION_CLOSED or PASSWORD_REQUIRED.
Failure coreFailure(const char *code)
{
    return Failure::FromCore(CoreException(code, "connect"));
}

// Frames the test hands out by section name; every byte of a picture is its read's number.
// While held, a read writes its picture and then waits until let go.
struct FakeFrames
{
    // Guards every field below: the reader runs on another thread than the test, since a held read
    // parks while the test thread goes on to repaint and later calls letGo.
    std::mutex mutex;
    std::condition_variable changed;
    // Section names in the order they were asked for; the vector's size after each push is also
    // that read's number, starting at 1.
    std::vector<std::string> reads;
    // The data pointer of the buffer each read was handed, so tests can tell whether the view
    // reuses its storage; a failing read records the pointer without resizing the buffer.
    std::vector<const std::uint8_t *> buffers;
    bool fail = false;
    // The writer replaced the frame during the read: the picture is written, then refused.
    bool torn = false;
    // While true, each read parks after writing its picture until letGo clears it; waiting says a
    // read is parked right now.
    bool held = false;
    bool waiting = false;
    // Picture size of the next reads; the default 64 by 36 gives buffers of 64 * 36 * 4 = 9216
    // bytes.
    QSize size {64, 36};

    // The lambda keeps a pointer to this object, so the object must live as long as any view that
    // reads through it.
    RemoteWindow::FrameReader reader()
    {
        return [this](const std::string &section,
                   std::vector<std::uint8_t> &buffer) -> Outcome<NativeFrames::Frame> {
            std::unique_lock lock(mutex);
            reads.push_back(section);
            if (fail) {
                buffers.push_back(buffer.data());
                return Fail(Failure(FailureKind::InputOutput, "no such section"));
            }
            NativeFrames::Frame frame;
            frame.Consistent = true;
            frame.layout.Width = size.width();
            frame.layout.Height = size.height();
            // Four bytes per pixel, and every byte set to the read's number, so the third read
            // shows as qRgb(3, 3, 3) and the second as all bytes equal to 2.
            buffer.resize(std::size_t(size.width()) * size.height() * 4);
            std::fill(buffer.begin(), buffer.end(), std::uint8_t(reads.size()));
            buffers.push_back(buffer.data());
            // waiting becomes true only when the read is held, which is what
            // waitUntilHeldReadWaits waits for; the notify wakes that waiter.
            waiting = held;
            changed.notify_all();
            // The wait releases the mutex so letGo can clear held; when the read is not held the
            // predicate is already true and it returns at once.
            changed.wait(lock, [&] { return !held; });
            waiting = false;
            // A torn read has already written the buffer but returns a default Frame and does not
            // move the buffer out, so the view keeps that storage for its next read.
            if (torn)
                return NativeFrames::Frame {};
            // Moving the buffer into the frame hands the storage to the view; the pointer recorded
            // above lets tests see when the same storage comes back.
            frame.Bgra = std::move(buffer);
            return frame;
        };
    }
    std::vector<std::string> readsSoFar()
    {
        std::lock_guard lock(mutex);
        return reads;
    }
    void hold()
    {
        std::lock_guard lock(mutex);
        held = true;
    }
    // Waits at most 10 seconds for a held read to park and returns false on timeout, so a test
    // fails instead of hanging.
    bool waitUntilHeldReadWaits()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting; });
    }
    // Clears held and wakes a parked read; with no read parked it only resets the flag.
    void letGo()
    {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
};

// Base fixture: one view made in SetUp, frames served by m_frames, and the view's notion of being
// active taken from m_active.
class RemoteWindowTest : public testing::SessionViewTest
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first, as the fixture's services and core are needed by makeView.
        SessionViewTest::SetUp();
        m_view = makeView();
        // ActiveOverride reads m_active on every call, so a test can flip the view's activity
        // without touching real window activation.
        m_view->ActiveOverride = [this] { return m_active; };
    }
    // Builds a view from the fixture's services with the frame reader replaced by m_frames; the
    // remote name carries markup so tests can check it is shown as plain text, and LocalName is
    // what the identity greeting sends.
    RemoteWindow *makeView()
    {
        RemoteWindow::Services services = this->services();
        services.read = m_frames.reader();
        auto *view = newView(services, QStringLiteral("Biuro <b>1</b>"));
        view->LocalName = QStringLiteral("Ania");
        return view;
    }
    // Builds an engine event whose only field is its type.
    Value engineEvent(const char *type) const { return engine(Value {{"type", type}}); }
    // The host's Android service announces itself with this platform.
    void androidReady(const char *platform)
    {
        // The readiness frame travels as a JSON string inside the data field of a
        // skillBridgeResponse, as the view receives every peer protocol frame.
        m_view->Receive(engine(Value {{"type", "skillBridgeResponse"},
            {"data",
                Value {{"protocol", "tn-android-v1"}, {"type", "ready"}, {"platform", platform}}
                    .dump()}}));
    }

    FakeFrames m_frames;
    bool m_active = true;
};

// A second onHostConnected, five seconds after the first, must neither raise Authenticated again
// nor move ConnectedSince.
TEST_F(RemoteWindowTest, GreetsTheHostInOrderAndRaisesAuthenticatedOnce)
{
    int authenticated = 0;
    m_view->Authenticated = [&] { ++authenticated; };
    m_view->Receive(engineEvent("onHostConnected"));
    // Read before the clock moves, so a changed value after the 5 s advance would show as a
    // mismatch.
    const auto since = m_view->ConnectedSince();
    m_clock.advance(5s);
    m_view->Receive(engineEvent("onHostConnected"));
    settle();
    EXPECT_EQ(authenticated, 1);
    EXPECT_EQ(m_view->ConnectedSince(), since);
    // The greeting must go out in exactly this order: chat hello and identity, then the files,
    // copy-context, clipboard-ready, pointer and Android hellos.
    const std::vector<std::string> greeting = {
        R"({"protocol":"tn-chat-v1","type":"hello"})",
        R"({"protocol":"tn-chat-v1","type":"identity","name":"Ania"})",
        R"({"protocol":"zr-files-v1","id":1,"op":"hello"})",
        R"({"protocol":"tn-copy-context-v1","type":"hello"})",
        R"({"protocol":"tn-clipboard-ready-v1","type":"hello"})",
        R"({"protocol":"tn-pointer-v1","type":"hello"})",
        R"({"protocol":"tn-android-v1","type":"hello"})",
    };
    auto texts = m_core.peerTexts();
    // Fourteen peer texts in all are expected after both connect events, though only the first
    // seven are compared with the greeting.
    ASSERT_EQ(texts.size(), 14u);
    EXPECT_EQ(std::vector(texts.begin(), texts.begin() + 7), greeting);
    // The first core call carries the connection id the fixture gave the view.
    EXPECT_EQ(m_core.calls[0].arguments["connection"], "client_111122223333");
    EXPECT_EQ(find<QLabel>("ConnectionStatus")->text(), QStringLiteral("Oczekiwanie na obraz…"));
    // Plain text format makes the markup in the remote name show literally instead of as bold.
    EXPECT_EQ(find<QLabel>("RemoteName")->textFormat(), Qt::PlainText);
}

// Each row builds a fresh view in a given state, feeds one event, then checks whether the view
// ended and, when given, the status text.
TEST_F(RemoteWindowTest, ReceiveActsByEventAndState)
{
    struct Row
    {
        const char *state; // "new", "connected", "ended", "closed"
        Value event;
        bool endedAfter;
        QString status; // "" = unchanged check skipped
    };
    // errorCode "4" gets its own status while another code such as "7" gets the same status as a
    // plain drop; routeChanged leaves the session running; an onHostConnected after a drop does
    // not revive the ended session.
    const Row rows[] = {
        {"connected", Value {{"type", "session-ended"}, {"terminal", true}}, true,
            QStringLiteral("Sesja zakończona")},
        {"connected", Value {{"type", "session-ended"}, {"terminal", false}}, true,
            QStringLiteral("Połączenie zostało przerwane.")},
        {"connected", Value {{"type", "session-ended"}}, true,
            QStringLiteral("Połączenie zostało przerwane.")},
        {"connected", engine(Value {{"type", "onHostConnectionFailed"}, {"errorCode", "4"}}), true,
            QStringLiteral("Nie udało się połączyć. Sprawdź hasło komputera.")},
        {"connected", engine(Value {{"type", "onHostConnectionFailed"}, {"errorCode", "7"}}), true,
            QStringLiteral("Połączenie zostało przerwane.")},
        {"connected", engineEvent("onHostDisconnected"), true,
            QStringLiteral("Połączenie zostało przerwane.")},
        {"connected", engine(Value {{"type", "routeChanged"}}), false, QString()},
        // The owner's end right after the engine's drop: ended, not interrupted.
        {"ended", Value {{"type", "session-ended"}, {"terminal", true}}, true,
            QStringLiteral("Sesja zakończona")},
        {"ended", engineEvent("onHostConnected"), true,
            QStringLiteral("Połączenie zostało przerwane.")},
        {"closed", Value {{"type", "session-ended"}, {"terminal", true}}, false, QString()},
        {"closed", engineEvent("onHostConnected"), false, QString()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.state) + " " + row.event.dump());
        m_view = makeView();
        // A reconnect function is set so a drop takes the reconnect path; CancelReconnect below
        // stops that path before the view is deleted.
        m_view->ReconnectFunction
            = []() -> QCoro::Task<Outcome<std::string>> { co_return std::string("x"); };
        std::string state = row.state;
        // Every state but "new" first connects; "ended" then drops, and "closed" raises Closed
        // instead.
        if (state != "new")
            m_view->Receive(engineEvent("onHostConnected"));
        if (state == "ended")
            m_view->Receive(engineEvent("onHostDisconnected"));
        if (state == "closed")
            m_view->RaiseClosed();
        m_view->Receive(row.event);
        EXPECT_EQ(m_view->Ended(), row.endedAfter);
        if (!row.status.isEmpty()) {
            EXPECT_EQ(find<QLabel>("ConnectionStatus")->text(), row.status);
        }
        // A closed view is left to the event loop after settle instead of being deleted here, and
        // the next row replaces m_view.
        if (state == "closed") {
            EXPECT_FALSE(m_view->Connected());
            settle();
            continue;
        }
        m_view->CancelReconnect();
        delete m_view.data();
    }
}

// A failure with errorCode "4" ends the session without offering the reconnect button and without
// starting a reconnect, even though a reconnect function is set.
TEST_F(RemoteWindowTest, ReconnectButtonIsOfferedOnlyForADropWithAReconnectFunction)
{
    m_view->ReconnectFunction
        = []() -> QCoro::Task<Outcome<std::string>> { co_return std::string("client_new"); };
    connect();
    m_view->Receive(engine(Value {{"type", "onHostConnectionFailed"}, {"errorCode", "4"}}));
    EXPECT_FALSE(find<QPushButton>("ReconnectButton")->isVisibleTo(m_view));
    EXPECT_FALSE(m_view->Reconnecting());
}

TEST_F(RemoteWindowTest, MouseEventsAreFollowedByActivityAtMostEvery200ms)
{
    showView();
    connect();
    // A full-size picture makes the centre of Screen fall inside the remote frame, so the moves
    // reach the host.
    m_frames.size = QSize(1920, 1080);
    m_view->Receive(engine(Value {{"type", "videoFrameReady"}, {"sharedMemoryName", "bk_vid_1"}}));
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_view->RemoteFrameSize().isEmpty(); }));
    // Cleared so the counter sees only activity messages caused by the moves below.
    m_core.calls.clear();
    auto activities = [&] {
        int n = 0;
        for (const std::string &text : m_core.peerTexts())
            n += text == R"({"protocol":"tn-controller-v1","type":"activity"})";
        return n;
    };
    auto *screen = find("Screen");
    const QPoint center = screen->rect().center();
    testing::AwaitVoid(m_view->MouseAsync(
        QStringLiteral("move"), screen->mapTo(find("Viewport"), center), 0, 0, 0));
    EXPECT_EQ(activities(), 1) << "the first mouse event of the view";
    // On the fake clock: the move at 0 ms sends activity, the move at 150 ms falls inside the 200
    // ms window and sends none, and the move at exactly 200 ms sends the second.
    m_clock.advance(150ms);
    testing::AwaitVoid(m_view->MouseAsync(
        QStringLiteral("move"), screen->mapTo(find("Viewport"), center), 0, 0, 0));
    EXPECT_EQ(activities(), 1);
    m_clock.advance(50ms);
    testing::AwaitVoid(m_view->MouseAsync(
        QStringLiteral("move"), screen->mapTo(find("Viewport"), center), 0, 0, 0));
    EXPECT_EQ(activities(), 2);
}

// A failed send is recorded and ends quietly; one refused while the view is closed and deleted
// is still recorded, and nothing of the view is touched any more.
TEST_F(RemoteWindowTest, FailedSendsAreRecordedEvenAfterTheViewIsGone)
{
    connect();
    struct Row
    {
        const char *name;
        Failure failure;
        const char *code;
    };
    // Each failure kind is recorded under its own code: an input/output failure as IOException, a
    // core failure under its core code, a cancellation as OperationCanceledException.
    const Row rows[] = {
        {"input/output", Failure(FailureKind::InputOutput, "pipe"), "IOException"},
        {"core", coreFailure("SESSION_CLOSED"), "SESSION_CLOSED"},
        {"canceled", Failure(FailureKind::Canceled, "stopped"), "OperationCanceledException"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = records("session", "send-failed").size();
        // Queues a failing answer for the next native call, so this send fails without the view's
        // state changing.
        m_core.answers["native"].push_back(Fail(row.failure));
        // SendAsync reports the failure by returning false rather than throwing.
        EXPECT_FALSE(testing::Await(m_view->SendAsync(Value {{"type", "sendAction"}})));
        const auto after = records("session", "send-failed");
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back()["code"], row.code);
    }

    // The core goes away while a key is on its way and the user closes the window meanwhile.
    m_core.holding.insert("keyboardEvent");
    auto sent = std::make_shared<std::optional<bool>>();
    // The coroutine takes the task and the result slot as parameters, not captures: parameters
    // live in the coroutine frame, while captures of this temporary lambda would be gone once the
    // full expression ends. The shared_ptr keeps the slot alive for the test to read.
    auto sending = [](QCoro::Task<bool> task,
                       std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<void> {
        *out = co_await std::move(task);
    }(m_view->SendAsync(Value {{"type", "keyboardEvent"}, {"nativeScanCode", 30}}), sent);
    ASSERT_EQ(m_core.held.size(), 1u);
    m_view->Close();
    // The deletion the closed view asked for, as the application's event loop runs it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // m_view is a guarded pointer, so it reads as null once the deferred deletion has run.
    ASSERT_FALSE(m_view) << "deleted once closed";
    const std::size_t before = records("session", "send-failed").size();
    // The held call is then answered with an input/output failure, after its view is gone.
    m_core.answers["native"].push_back(Fail(Failure(FailureKind::InputOutput, "core gone")));
    m_core.letOneGo();
    // The send completes through the shared slot only, since the view no longer exists.
    ASSERT_TRUE(testing::WaitUntil([&] { return sent->has_value(); }));
    EXPECT_FALSE(**sent);
    EXPECT_EQ(records("session", "send-failed").size(), before + 1);
}

TEST_F(RemoteWindowTest, PointerStateAndOwnerPositionFollowTheHost)
{
    connect();
    auto pointer = [&](Value frame) {
        frame["protocol"] = "tn-pointer-v1";
        m_view->Receive(engine(Value {{"type", "skillBridgeResponse"}, {"data", frame.dump()}}));
    };
    // A ready frame sets all three flags at once.
    pointer(Value {
        {"type", "ready"}, {"supported", true}, {"local_blocked", true}, {"remote_blocked", true}});
    EXPECT_TRUE(m_view->PointerSupported());
    EXPECT_TRUE(m_view->LocalPointerBlocked());
    EXPECT_TRUE(m_view->RemoteInputBlocked());
    pointer(Value {{"type", "state"}, {"remote_blocked", false}});
    EXPECT_TRUE(m_view->PointerSupported()) << "missing supported keeps the value";
    EXPECT_FALSE(m_view->LocalPointerBlocked()) << "missing local_blocked clears it";
    // The lock box: the "set" frame carries exactly the four keys, the remote flag as reported.
    pointer(Value {{"type", "state"}, {"remote_blocked", true}});
    m_core.calls.clear();
    // Locking sends a set frame whose remote_blocked comes from the last state frame, true here.
    m_view->SetPointerLock(true);
    settle();
    auto texts = m_core.peerTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
        R"({"protocol":"tn-pointer-v1","type":"set","local_blocked":true,"remote_blocked":true})");
    EXPECT_EQ(m_core.keys(), std::vector<std::string>({"*"})) << "input released first";
    // A state frame while the settings dialog is open updates its box and sends nothing.
    QWidget panel;
    new QVBoxLayout(&panel);
    // The box is enabled while the host reports pointer support.
    QCheckBox *box = m_view->AddPointerSettings(&panel);
    EXPECT_TRUE(box->isEnabled());
    m_core.calls.clear();
    // A state frame ticks the box but must not echo a set frame back to the host.
    pointer(Value {{"type", "state"}, {"local_blocked", true}, {"remote_blocked", true}});
    settle();
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(m_core.calls.empty());
    // Unticking by the user sends a set frame with local_blocked false and the remote flag still
    // as last reported.
    box->setChecked(false);
    settle();
    ASSERT_EQ(m_core.peerTexts().size(), 1u);
    EXPECT_EQ(m_core.peerTexts()[0],
        R"({"protocol":"tn-pointer-v1","type":"set","local_blocked":false,"remote_blocked":true})");
    // Without support nothing is sent.
    pointer(Value {{"type", "state"}, {"supported", false}});
    EXPECT_FALSE(box->isEnabled());
    m_core.calls.clear();
    m_view->SetPointerLock(false);
    settle();
    EXPECT_TRUE(m_core.peerTexts().empty());
    // Positions: only inside the frame.
    m_frames.size = QSize(100, 50);
    // A 100 by 50 frame: a position is shown only when 0 <= x < 100 and 0 <= y < 50, so x = 100
    // and y = -1 are refused, and so is a frame without y.
    m_view->Receive(engine(Value {{"type", "videoFrameReady"}, {"sharedMemoryName", "bk_vid_2"}}));
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_view->RemoteFrameSize().isEmpty(); }));
    struct Row
    {
        Value frame;
        bool shown;
    };
    const Row rows[] = {
        {Value {{"type", "position"}, {"x", 10}, {"y", 10}}, true},
        {Value {{"type", "position"}, {"x", 100}, {"y", 10}}, false},
        {Value {{"type", "position"}, {"x", 10}, {"y", -1}}, false},
        {Value {{"type", "position"}, {"x", 10}}, false},
    };
    for (const Row &row : rows) {
        // Each row first presses outside the picture, then sends the position frame.
        testing::AwaitVoid(m_view->MouseAsync(QStringLiteral("press"), {-100, -100}, 1, 0, 0));
        pointer(row.frame);
        EXPECT_EQ(m_view->OwnerPointer().has_value(), row.shown) << row.frame.dump();
    }
}

TEST_F(RemoteWindowTest, HostClipboardTextIsAppliedOnlyWhenWanted)
{
    connect();
    auto text = [&](const char *value) {
        m_view->Receive(engine(Value {{"type", "clipboardReceived"}, {"text", value}}));
    };
    // A known local text shows whether a host text was applied or refused.
    QApplication::clipboard()->setText(QStringLiteral("local"));
    // While the view is inactive the host's text is not applied.
    m_active = false;
    text("inactive");
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("local"));
    m_active = true;
    {
        // With ClipboardLock held the host's text is parked in HeldHostClipboardText instead of
        // applied; the guard releases the lock at the end of the block.
        auto guard = testing::Await(m_view->ClipboardLock.Lock());
        text("held");
        EXPECT_EQ(m_view->HeldHostClipboardText, std::optional<std::string>("held"));
    }
    // Releasing the lock does not apply the parked text here.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("local"));
    // Texts are refused until the quiet deadline one second ahead.
    m_view->HostClipboardQuietUntil = m_clock.now() + 1s;
    text("early");
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("local"));
    // At exactly the quiet deadline the text is applied, so the deadline itself is not quiet.
    m_clock.advance(1s);
    text("now");
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("now"));
    // With ClipboardSync off host texts are ignored entirely.
    m_view->ClipboardSync = false;
    text("off");
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("now"));
}

TEST_F(RemoteWindowTest, AndroidNavigationOnlyForAnAndroidHostWhileConnected)
{
    showView();
    connect();
    auto ready = [&](const char *platform) { androidReady(platform); };
    // A non-Android platform in the readiness frame is not taken: HostPlatform keeps its earlier
    // value and the navigation bar stays hidden.
    ready("ios");
    EXPECT_EQ(m_view->HostPlatform(), "windows");
    EXPECT_FALSE(find("AndroidNavigation")->isVisibleTo(m_view));
    ready("android");
    EXPECT_EQ(m_view->HostPlatform(), "android");
    EXPECT_TRUE(find("AndroidNavigation")->isVisibleTo(m_view));
    find<QPushButton>("Android-back")->click();
    settle();
    auto texts = m_core.peerTexts();
    ASSERT_EQ(texts.size(), 1u);
    auto frame = base::json::Parse(texts[0]);
    EXPECT_EQ((*frame)["action"], "back");
    // The back frame carries a 32-character id with its action.
    EXPECT_EQ((*frame)["id"].get<std::string>().size(), 32u);
    // The copy button presses Ctrl+C through the key path.
    m_core.calls.clear();
    // Focus on Viewport and an active host window are needed for the key path the copy button
    // uses.
    find("Viewport")->setFocus();
    m_view->HostWindow()->activateWindow();
    QApplication::processEvents();
    find<QPushButton>("Android-copy")->click();
    settle();
    EXPECT_EQ(m_core.keys(), std::vector<std::string>({"*", "+29", "+46", "-46", "-29"}));
    // Dropping and then cancelling the reconnect leaves the view ended.
    m_view->Receive(engineEvent("onHostDisconnected"));
    m_view->CancelReconnect();
    m_core.calls.clear();
    find<QPushButton>("Android-home")->click();
    settle();
    EXPECT_TRUE(m_core.calls.empty()) << "nothing while ended";
    EXPECT_FALSE(find("AndroidNavigation")->isVisibleTo(m_view));
}

// Keyboard fixture: a shown, connected, focused view whose host refuses the file session.
class RemoteWindowKeysTest : public RemoteWindowTest
{
protected:
    void SetUp() override
    {
        RemoteWindowTest::SetUp();
        // The host refuses the file session: a copy reads no file clipboard revision.
        m_core.native = [this](const Value &message) {
            if (message.value("type", "") != "skillBridgeSend")
                return;
            const Value frame = *base::json::Parse(message["data"].get<std::string>());
            if (frame.value("protocol", "") != "zr-files-v1")
                return;
            // The refusal echoes the query's id so the view can match it to its request.
            const Value answer {{"protocol", "zr-files-v1"}, {"id", frame.value("id", 0)},
                {"ok", false}, {"error", "UNSUPPORTED"}};
            // The guarded pointer lets the queued answer skip a view deleted before the event loop
            // runs it.
            QPointer<RemoteWindow> view(m_view);
            // Queued so the answer arrives on a later turn of the event loop, after the send has
            // returned.
            QMetaObject::invokeMethod(
                qApp,
                [this, view, answer] {
                    if (view)
                        view->Receive(engine(
                            Value {{"type", "skillBridgeResponse"}, {"data", answer.dump()}}));
                },
                Qt::QueuedConnection);
        };
        showView();
        connect();
        // Activates the window and focuses Viewport, as key events are taken only with the focus
        // there.
        QVERIFY_EXEC();
    }
    void QVERIFY_EXEC()
    {
        m_view->HostWindow()->activateWindow();
        find("Viewport")->setFocus();
        QApplication::processEvents();
    }
    // The event goes straight to Viewport with sendEvent, so its handling finishes before the call
    // returns.
    void press(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier, bool repeat = false)
    {
        QKeyEvent event(QEvent::KeyPress, key, mods, QString(), repeat);
        QApplication::sendEvent(find("Viewport"), &event);
    }
    void release(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier, bool repeat = false)
    {
        QKeyEvent event(QEvent::KeyRelease, key, mods, QString(), repeat);
        QApplication::sendEvent(find("Viewport"), &event);
    }
    // Answers a host query of the given protocol through the same skillBridgeResponse path the
    // view reads.
    void hostAnswers(const char *protocol, Value answer)
    {
        // The last sent query of that protocol gets the answer with its id.
        answer["protocol"] = protocol;
        // Every frame of that protocol with an id overwrites the answer's id, so the last one
        // wins; with no such frame the answer goes out without an id.
        for (const std::string &text : m_core.peerTexts()) {
            auto frame = base::json::Parse(text);
            if ((*frame)["protocol"] == protocol && frame->contains("id"))
                answer["id"] = (*frame)["id"];
        }
        m_view->Receive(engine(Value {{"type", "skillBridgeResponse"}, {"data", answer.dump()}}));
    }
    // Announces clipboard readiness and clears the calls, so a paste's traffic is counted on its
    // own.
    void clipboardReady()
    {
        hostAnswers("tn-clipboard-ready-v1", Value {{"type", "ready"}});
        m_core.calls.clear();
    }
};

// Each row sets the host platform and the literal mode, then presses and releases a shortcut and
// compares the keys the core received.
TEST_F(RemoteWindowKeysTest, ShortcutsBecomeTheHostsShortcut)
{
    struct Row
    {
        const char *platform;
        bool literal;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        std::vector<std::string> expected;
    };
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    // Ctrl+Shift+Z and Ctrl+Y are rewritten into the host's own shortcut on each platform; in
    // literal mode Ctrl+C goes out as its key pair only; Ctrl+Alt+A and Alt+Tab go out as the
    // plain key; keypad 5 sends nothing.
    const Row rows[] = {
        {"windows", false, Qt::Key_Z, ctrl | Qt::ShiftModifier, {"*", "+29", "+21", "-21", "-29"}},
        {"darwin", false, Qt::Key_Y, ctrl, {"*", "+57435", "+42", "+44", "-44", "-42", "-57435"}},
        {"windows", true, Qt::Key_C, ctrl, {"+46", "-46"}},
        {"windows", false, Qt::Key_A, Qt::AltModifier | ctrl, {"+30", "-30"}},
        {"windows", false, Qt::Key_Tab, Qt::AltModifier, {"+15", "-15"}},
        {"windows", false, Qt::Key_5, Qt::KeypadModifier, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.platform) + " " + std::to_string(row.key));
        // The platform arrives in a files frame with id 1, and the test expects the view to take
        // the host platform from it.
        m_view->Receive(engine(Value {{"type", "skillBridgeResponse"},
            {"data",
                Value {{"protocol", "zr-files-v1"}, {"id", 1}, {"platform", row.platform}}
                    .dump()}}));
        m_view->LiteralShortcuts = row.literal;
        m_core.calls.clear();
        // Settling after both press and release lets each asynchronous send reach the core before
        // the next event.
        press(row.key, row.mods);
        settle();
        release(row.key, row.mods);
        settle();
        EXPECT_EQ(m_core.keys(), row.expected);
    }
}

TEST_F(RemoteWindowKeysTest, AHeldShortcutIsSentOnceAndAutoRepeatReleasesAreDropped)
{
    // The first press sends the whole shortcut once; the five auto-repeat pairs add nothing; the
    // real release ends it.
    press(Qt::Key_C, Qt::ControlModifier);
    settle();
    for (int i = 0; i < 5; ++i) {
        release(Qt::Key_C, Qt::ControlModifier, true);
        press(Qt::Key_C, Qt::ControlModifier, true);
    }
    settle();
    release(Qt::Key_C, Qt::ControlModifier);
    settle();
    EXPECT_EQ(m_core.keys(), std::vector<std::string>({"*", "+29", "+46", "-46", "-29"}));
    // A plain held key repeats as presses.
    m_core.calls.clear();
    // A plain key's auto-repeat press is sent as another press, while the auto-repeat release is
    // dropped, giving "+30", "+30", "-30".
    press(Qt::Key_A);
    release(Qt::Key_A, Qt::NoModifier, true);
    press(Qt::Key_A, Qt::NoModifier, true);
    release(Qt::Key_A);
    settle();
    EXPECT_EQ(m_core.keys(), std::vector<std::string>({"+30", "+30", "-30"}));
}

TEST_F(RemoteWindowKeysTest, PasteHandsTheTextOverBeforeTheKeys)
{
    struct Row
    {
        std::string text;
        bool ready;
        std::optional<Value> answer; // none: the host stays silent
        bool released; // ReleaseInput while the host is asked
        bool keys;
    };
    // In order: the host's readiness, once announced, stays for the session.
    const Row rows[] = {
        {"abc", false, Value {{"ok", true}}, false, false},
        {"Zażółć\r\ngęślą", true, Value {{"type", "result"}, {"ok", true}}, false, true},
        {std::string(70000, 'x'), true, Value {{"ok", true}}, false, false},
        {"abc", true, std::nullopt, false, false},
        {"abc", true, Value {{"ok", false}}, false, false},
        {"abc", true, Value {{"ok", true}}, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text.substr(0, 10));
        // The local clipboard holds the text that Ctrl+V is to hand over.
        QApplication::clipboard()->setText(QString::fromStdString(row.text));
        if (row.ready)
            clipboardReady();
        m_core.calls.clear();
        press(Qt::Key_V, Qt::ControlModifier);
        settle();
        const auto texts = m_core.peerTexts();
        // Only a ready host and a text of at most 61440 bytes get the wait query; 70000 bytes
        // exceed it, so nothing is asked and V is not sent.
        if (row.ready && row.text.size() <= 61440) {
            ASSERT_EQ(texts.size(), 1u) << Value(m_core.messages()).dump();
            auto query = base::json::Parse(texts[0]);
            EXPECT_EQ((*query)["type"], "wait");
            // The wait query carries a 64-character digest of the text.
            EXPECT_EQ((*query)["digest"].get<std::string>().size(), 64u);
            auto messages = m_core.messages();
            // The second message to the core is the clipboardSync that hands the text over after
            // the wait query.
            EXPECT_EQ(messages[1]["type"], "clipboardSync");
            // ReleaseInput while the host is asked means the V press is not sent even after the
            // host agrees.
            if (row.released)
                testing::AwaitVoid(m_view->ReleaseInput());
            if (row.answer)
                hostAnswers("tn-clipboard-ready-v1", *row.answer);
            else
                m_clock.advance(2400ms);
        }
        settle();
        release(Qt::Key_V, Qt::ControlModifier);
        settle();
        // "+47" is the press the test looks for to see whether V reached the host.
        bool sentV = false;
        for (const std::string &k : m_core.keys())
            sentV = sentV || k == "+47";
        EXPECT_EQ(sentV, row.keys);
        if (!row.ready) {
            EXPECT_TRUE(texts.empty());
        }
    }
}

TEST_F(RemoteWindowKeysTest, F11TogglesFullScreenAndEscapeLeavesIt)
{
    // Shift+F11 does not toggle full screen and goes to the host as a key.
    press(Qt::Key_F11, Qt::ShiftModifier);
    settle();
    EXPECT_FALSE(m_view->IsFullScreen());
    EXPECT_EQ(m_core.keys(), std::vector<std::string>({"+87"})) << "Shift+F11 goes to the host";
    release(Qt::Key_F11, Qt::ShiftModifier);
    m_core.calls.clear();
    // Outside full screen Escape goes to the host like any key.
    press(Qt::Key_Escape);
    settle();
    EXPECT_EQ(m_core.keys(), std::vector<std::string>({"+1"})) << "Escape outside full screen";
    release(Qt::Key_Escape);
    // F11 and its auto-repeat press toggle full screen once; a second toggle would have left it.
    press(Qt::Key_F11);
    press(Qt::Key_F11, Qt::NoModifier, true);
    settle();
    EXPECT_TRUE(m_view->IsFullScreen());
    release(Qt::Key_F11);
    m_core.calls.clear();
    // In full screen Escape leaves it and sends only the release of input, not the key.
    press(Qt::Key_Escape);
    settle();
    EXPECT_FALSE(m_view->IsFullScreen());
    EXPECT_EQ(m_core.keys(), std::vector<std::string>({"*"})) << "only the release of input";
}

TEST_F(RemoteWindowKeysTest, LosingThePointerOrTheFocusReleasesWhatIsHeld)
{
    // A frame makes the centre of Screen lie on the picture, so the button press goes to the host.
    m_view->Receive(engine(Value {{"type", "videoFrameReady"}, {"sharedMemoryName", "bk_vid_1"}}));
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_view->RemoteFrameSize().isEmpty(); }));
    auto *viewport = find("Viewport");
    auto *screen = find("Screen");
    // A second top-level window that can take activation away from the view.
    QWidget elsewhere;
    elsewhere.setWindowTitle(QStringLiteral("elsewhere"));
    struct Row
    {
        const char *name;
        std::function<void()> lose;
    };
    const Row rows[] = {{"focus", [&] { viewport->clearFocus(); }},
        {"deactivated",
            [&] {
                elsewhere.show();
                elsewhere.activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
            }},
        {"pointer capture of the Viewport",
            [&] {
                QEvent ungrab(QEvent::UngrabMouse);
                QApplication::sendEvent(viewport, &ungrab);
            }},
        {"pointer capture of the picture", [&] {
             QEvent ungrab(QEvent::UngrabMouse);
             QApplication::sendEvent(screen, &ungrab);
         }}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row refocuses the view, since the previous row took the focus or activation away.
        QVERIFY_EXEC();
        ASSERT_TRUE(viewport->hasFocus());
        m_core.calls.clear();
        // A button and a key held down, then the view loses the pointer or the keyboard.
        QTest::mousePress(screen, Qt::LeftButton, Qt::NoModifier, screen->rect().center());
        QTest::keyPress(viewport, Qt::Key_A);
        settle();
        ASSERT_EQ(m_core.keys(), std::vector<std::string>({"+30"}));
        bool pressed = false;
        for (const Value &m : m_core.messages())
            pressed = pressed || (m["type"] == "mouseEvent" && m["eventType"] == "press");
        ASSERT_TRUE(pressed);
        row.lose();
        settle();
        // Released at least once (focus and activation may both report a deactivation).
        const auto keys = m_core.keys();
        ASSERT_GE(keys.size(), 2u);
        EXPECT_EQ(keys[0], "+30");
        EXPECT_TRUE(std::all_of(keys.begin() + 1, keys.end(), [](auto &k) { return k == "*"; }))
            << ::testing::PrintToString(keys);
        // The later release of the button goes out clamped as usual; nothing stays down.
        QTest::mouseRelease(screen, Qt::LeftButton, Qt::NoModifier, screen->rect().center());
        elsewhere.hide();
        settle();
    }
}

TEST_F(RemoteWindowTest, FramesReadTheNewestSectionOneAtATime)
{
    showView();
    connect();
    int ready = 0;
    m_view->FrameReady = [&] { ++ready; };
    // Five announcements in a row: the test expects the first section to be read, then only the
    // newest, skipping 2 to 4.
    for (int i = 1; i <= 5; ++i) {
        m_view->Receive(engine(Value {
            {"type", "videoFrameReady"}, {"sharedMemoryName", "bk_vid_" + std::to_string(i)}}));
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return ready == 1; }));
    settle();
    EXPECT_EQ(m_frames.readsSoFar(), std::vector<std::string>({"bk_vid_1", "bk_vid_5"}));
    EXPECT_EQ(ready, 1) << "the first read's section was replaced before it was painted";
    EXPECT_EQ(m_view->RemoteFrameSize(), QSize(64, 36));
    EXPECT_FALSE(find("ConnectionStatus")->isVisibleTo(m_view));
    // The snapshot preview has the frame's size.
    EXPECT_EQ(m_view->SnapshotPreview().size(), QSize(64, 36));
    // Hidden: no reads until a preview pulse.
    m_view->OpenMode(QStringLiteral("preview"));
    EXPECT_FALSE(m_view->Presented());
    ASSERT_TRUE(testing::WaitUntil([&] { return m_frames.readsSoFar().size() == 3; }));
    ASSERT_TRUE(testing::WaitUntil([&] { return ready == 2; }));
    m_view->Receive(engine(Value {{"type", "videoFrameReady"}, {"sharedMemoryName", "bk_vid_7"}}));
    settle();
    EXPECT_EQ(m_frames.readsSoFar().size(), 3u);
    // After End a frame is dropped, and the failures are recorded once.
    m_view->OpenMode(QStringLiteral("desktop"));
    // End clears the frame size, and a frame announced afterwards is not read.
    m_view->End(QStringLiteral("koniec"));
    EXPECT_EQ(m_view->RemoteFrameSize(), QSize(0, 0));
    m_view->Receive(engine(Value {{"type", "videoFrameReady"}, {"sharedMemoryName", "bk_vid_8"}}));
    settle();
    EXPECT_EQ(m_frames.readsSoFar().size(), 3u);
}

TEST_F(RemoteWindowTest, OnlyTheFirstFrameFailureIsKept)
{
    showView();
    connect();
    m_frames.fail = true;
    // Twenty-one failing reads, each awaited, so every announcement is really read.
    for (int i = 0; i < 21; ++i) {
        m_view->Receive(engine(Value {
            {"type", "videoFrameReady"}, {"sharedMemoryName", "bk_vid_" + std::to_string(i)}}));
        const std::size_t want = std::size_t(i) + 1;
        ASSERT_TRUE(testing::WaitUntil([&] { return m_frames.readsSoFar().size() == want; }));
        settle();
    }
    // FrameFailure joins the failure's code and message; the session stays up and only the first
    // failure is recorded.
    EXPECT_EQ(m_view->FrameFailure(), "IOException: no such section");
    EXPECT_FALSE(m_view->Ended());
    const auto recorded = records("session", "frame-failed");
    ASSERT_EQ(recorded.size(), 1u) << "the first failure only";
    EXPECT_EQ(recorded[0]["code"], "IOException");
}

TEST_F(RemoteWindowTest, AFrameReadWhileAnotherIsShownNeverChangesTheShownPixels)
{
    showView();
    connect();
    int ready = 0;
    m_view->FrameReady = [&] { ++ready; };
    const auto announce = [&](int i) {
        m_view->Receive(engine(Value {
            {"type", "videoFrameReady"}, {"sharedMemoryName", "bk_vid_" + std::to_string(i)}}));
    };
    // Waiting for each frame to be shown before the next announcement avoids the coalescing of
    // quick announcements, so frames 1 and 2 are both painted.
    for (int i = 1; i <= 2; ++i) {
        announce(i);
        ASSERT_TRUE(testing::WaitUntil([&] { return ready == i; }));
    }
    // The third read writes its picture into a buffer and stalls there; the view still shows
    // the second frame, whole, however often it is drawn.
    m_frames.hold();
    // The destructor lets the read go even when an assertion leaves the test early, so the reading
    // thread is never left parked.
    struct LetGo
    {
        FakeFrames &frames;
        ~LetGo() { frames.letGo(); }
    } letGo {m_frames};
    announce(3);
    ASSERT_TRUE(m_frames.waitUntilHeldReadWaits());
    auto *screen = find("Screen");
    // Repainting while the third read is parked must still draw the second frame.
    screen->repaint();
    const QImage shown = m_view->FrameImage();
    // Every byte of the second picture is 2, so the shown image must equal a buffer of all twos.
    const std::vector<std::uint8_t> second(std::size_t(shown.sizeInBytes()), 2);
    EXPECT_EQ(std::memcmp(shown.constBits(), second.data(), second.size()), 0);
    const QImage drawn = screen->grab().toImage();
    EXPECT_EQ(drawn.pixel(drawn.rect().center()), qRgb(2, 2, 2));
    // Once let go, the third frame is shown with every byte 3.
    m_frames.letGo();
    ASSERT_TRUE(testing::WaitUntil([&] { return ready == 3; }));
    EXPECT_EQ(m_view->FrameImage().pixel(0, 0), qRgb(3, 3, 3));
    // Two buffers take turns: the third read reused the first frame's pixels.
    std::lock_guard lock(m_frames.mutex);
    ASSERT_EQ(m_frames.buffers.size(), 3u);
    EXPECT_NE(m_frames.buffers[1], m_frames.buffers[0]);
    EXPECT_EQ(m_frames.buffers[2], m_frames.buffers[0]);
}

TEST_F(RemoteWindowTest, AReadThatGivesNoFrameLeavesItsBufferToTheNextRead)
{
    showView();
    connect();
    int ready = 0;
    m_view->FrameReady = [&] { ++ready; };
    int announced = 0;
    const auto announce = [&] {
        ++announced;
        m_view->Receive(engine(Value {{"type", "videoFrameReady"},
            {"sharedMemoryName", "bk_vid_" + std::to_string(announced)}}));
        const std::size_t want = std::size_t(announced);
        return testing::WaitUntil([&] { return m_frames.readsSoFar().size() == want; });
    };
    // Two frames on screen: the spare buffer is now the first frame's.
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(announce());
        ASSERT_TRUE(testing::WaitUntil([&] { return ready == i; }));
    }
    struct Case
    {
        const char *name;
        bool torn;
        bool fail;
    };
    // A torn read and a failed read each take a read number but show nothing new.
    for (const Case &c : {Case {"torn frame", true, false}, Case {"failed read", false, true}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(m_frames.mutex);
            m_frames.torn = c.torn;
            m_frames.fail = c.fail;
        }
        ASSERT_TRUE(announce());
        settle();
        EXPECT_EQ(ready, 2) << "nothing new is shown";
    }
    {
        std::lock_guard lock(m_frames.mutex);
        m_frames.torn = m_frames.fail = false;
    }
    // The fifth read is the first good one after the two empty reads, so every byte is 5.
    ASSERT_TRUE(announce());
    ASSERT_TRUE(testing::WaitUntil([&] { return ready == 3; }));
    EXPECT_EQ(m_view->FrameImage().pixel(0, 0), qRgb(5, 5, 5));
    std::lock_guard lock(m_frames.mutex);
    // Reads 3, 4 and 5 got the same storage as read 1: neither the torn nor the failed read kept
    // the buffer it was given.
    ASSERT_EQ(m_frames.buffers.size(), 5u);
    for (std::size_t i = 2; i < 5; ++i)
        EXPECT_EQ(m_frames.buffers[i], m_frames.buffers[0]) << "read " << i + 1;
}

TEST_F(RemoteWindowTest, CursorShapeBecomesTheViewportPointer)
{
    // A 2 by 2 cursor needs 2 * 2 * 4 = 16 bytes of pixel data, here all 0xFF.
    const Value shape {{"type", "cursorShapeChanged"}, {"width", 2}, {"height", 2}, {"hotspotX", 1},
        {"hotspotY", 0}, {"data", base::Base64Encode(std::string(16, '\xff'))}};
    connect();
    m_view->Receive(engine(shape));
    ASSERT_TRUE(m_view->ViewportCursor().has_value());
    EXPECT_EQ(m_view->CursorHotspot(), QPoint(1, 0));
    Value broken = shape;
    // A hotspot at (2, 1) lies outside a 2-pixel-wide shape, so the shape is refused and the
    // hotspot stays at (1, 0).
    broken["hotspotX"] = 2;
    broken["hotspotY"] = 1;
    m_view->Receive(engine(broken));
    EXPECT_EQ(m_view->CursorHotspot(), QPoint(1, 0)) << "kept";
}

// Reconnect fixture: every attempt is counted and answered from a queue of scripted results.
class ReconnectTest : public RemoteWindowTest
{
protected:
    void SetUp() override
    {
        RemoteWindowTest::SetUp();
        wire();
    }
    // Must be run again for every new view, as the handlers are set on the view itself.
    void wire()
    {
        m_view->ReconnectFunction = [this]() -> QCoro::Task<Outcome<std::string>> {
            ++m_attempts;
            // Queued results are used in order; once the queue is empty every attempt fails with
            // "no route".
            if (!m_results.empty()) {
                auto r = std::move(m_results.front());
                m_results.pop_front();
                co_return r;
            }
            co_return Fail(Failure(FailureKind::InputOutput, "no route"));
        };
        m_view->ConnectionChanged = [this](const std::string &id) { m_changed.push_back(id); };
    }
    // Advances the fake clock, then lets the timers that fell due run.
    void step(std::chrono::milliseconds d)
    {
        m_clock.advance(d);
        settle();
    }
    int m_attempts = 0;
    std::deque<Outcome<std::string>> m_results;
    std::vector<std::string> m_changed;
};

TEST_F(ReconnectTest, RetriesAfterOneAndAHalfThenEveryFiveSecondsUntilItWorks)
{
    connect();
    m_results.push_back(Fail(Failure(FailureKind::InputOutput, "no route")));
    m_results.push_back(std::string("client_new"));
    m_view->Receive(engineEvent("onHostDisconnected"));
    settle();
    m_core.calls.clear();
    EXPECT_TRUE(m_view->Reconnecting());
    // No attempt at 1499 ms; the first comes at exactly 1500 ms after the drop.
    step(1499ms);
    EXPECT_EQ(m_attempts, 0);
    step(1ms);
    EXPECT_EQ(m_attempts, 1);
    // The status shows the remaining budget: 180 s less 1.5 s is 178.5, shown as 178.
    EXPECT_EQ(find<QLabel>("ConnectionStatus")->text(), QStringLiteral("Ponowne łączenie… 178 s"));
    // The first attempt disconnects the old connection before connecting again.
    EXPECT_EQ(m_core.commands(), std::vector<std::string>({"disconnect"}));
    // The next attempt comes 5 s later, at 6.5 s, and its success is reported through
    // ConnectionChanged with the new id.
    step(4999ms);
    EXPECT_EQ(m_attempts, 1);
    step(1ms);
    EXPECT_EQ(m_attempts, 2);
    EXPECT_EQ(m_changed, std::vector<std::string>({"client_new"}));
    EXPECT_EQ(m_view->ConnectionId(), "client_new");
    EXPECT_FALSE(m_view->Ended());
    m_core.calls.clear();
    // Connecting on the new id sends the seven-message greeting again, addressed to the new
    // connection.
    m_view->Receive(engineEvent("onHostConnected"));
    settle();
    EXPECT_EQ(m_core.peerTexts().size(), 7u) << "greets again";
    EXPECT_EQ(m_core.calls[0].arguments["connection"], "client_new");
    EXPECT_EQ(find<QLabel>("ConnectionStatus")->text(),
        QStringLiteral("Ponowne łączenie… Czekam na obraz."));
}

TEST_F(ReconnectTest, BudgetAndStoppingCases)
{
    struct Row
    {
        int minutes;
        bool everConnected;
        std::optional<Outcome<std::string>> result;
        int attemptsAfter10s;
        bool buttonVisible;
    };
    // A zero budget or a host never connected gives no attempt; PASSWORD_REQUIRED stops after one
    // attempt and hides the button; DEVICE_BUSY keeps retrying.
    const Row rows[] = {
        {0, true, std::nullopt, 0, true},
        {3, false, std::nullopt, 0, true},
        {3, true, Outcome<std::string>(Fail(coreFailure("PASSWORD_REQUIRED"))), 1, false},
        {3, true, Outcome<std::string>(Fail(coreFailure("DEVICE_BUSY"))), 2, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.minutes);
        m_attempts = 0;
        m_results.clear();
        if (row.result)
            m_results.push_back(*row.result);
        m_view->ReconnectMinutes = row.minutes;
        if (row.everConnected)
            m_view->Receive(engineEvent("onHostConnected"));
        m_view->Receive(engineEvent("onHostDisconnected"));
        // Ten seconds in all: attempts are due at 1.5 s and 6.5 s, so a host that keeps failing
        // gets two.
        step(1500ms);
        step(5000ms);
        step(3500ms);
        EXPECT_EQ(m_attempts, row.attemptsAfter10s);
        EXPECT_EQ(find("ReconnectButton")->isVisibleTo(m_view), row.buttonVisible);
        if (row.result && !row.buttonVisible) {
            EXPECT_EQ(find<QLabel>("ConnectionStatus")->text(),
                CoreException("PASSWORD_REQUIRED", "connect").PublicMessage());
        }
        // Cancel, delete and rebuild, so each row starts from a fresh view with the scripted
        // handlers set again.
        m_view->CancelReconnect();
        delete m_view.data();
        m_view = makeView();
        wire();
    }
}

TEST_F(ReconnectTest, SecondDropSharesTheBudgetAndAClickStartsAFreshOne)
{
    connect();
    m_results.push_back(std::string("client_2"));
    m_view->Receive(engineEvent("onHostDisconnected"));
    step(1500ms); // reconnected at once, but the host never accepts
    ASSERT_EQ(m_view->ConnectionId(), "client_2");
    // The new connection never greets, and 120 s pass before the session ends.
    step(120s);
    // A session-ended without the terminal flag counts as a drop, which reuses the first drop's
    // budget.
    m_view->Receive(Value {{"type", "session-ended"}});
    step(1500ms);
    // The budget of the first drop: 180 s less the 123 s since it.
    EXPECT_EQ(find<QLabel>("ConnectionStatus")->text(), QStringLiteral("Ponowne łączenie… 57 s"));
    // Sixty more seconds exceed the 57 left, so reconnecting gives up and says so.
    step(60s);
    EXPECT_EQ(find<QLabel>("ConnectionStatus")->text(),
        QStringLiteral("Nie udało się przywrócić połączenia. Możesz spróbować ponownie."));
    // A click starts a fresh 180 s budget, shown as 178 s after 1.5 s again.
    m_view->ReconnectClick();
    step(1500ms);
    EXPECT_EQ(find<QLabel>("ConnectionStatus")->text(), QStringLiteral("Ponowne łączenie… 178 s"));
    m_view->CancelReconnect();
}

TEST_F(ReconnectTest, ClosingDuringTheWaitSendsNothingAndAnEndedSessionDropsTheNewConnection)
{
    connect();
    m_view->Receive(engineEvent("onHostDisconnected"));
    step(500ms);
    // Cleared so that raising Closed runs no handler.
    m_view->Closed = nullptr;
    m_view->RaiseClosed();
    m_core.calls.clear();
    // Ten seconds pass the 1.5 s due time of the first attempt, yet nothing is attempted or sent
    // once the view is closed.
    step(10s);
    EXPECT_EQ(m_attempts, 0);
    EXPECT_TRUE(m_core.calls.empty());

    m_view = makeView();
    bool clicked = false;
    // The user ends the session from inside the attempt, before the attempt returns its new
    // connection.
    m_view->ReconnectFunction = [&]() -> QCoro::Task<Outcome<std::string>> {
        // The user ends the session while the core connects again.
        if (!clicked) {
            clicked = true;
            m_view->DisconnectClick();
        }
        co_return std::string("client_late");
    };
    m_view->Receive(engineEvent("onHostConnected"));
    m_view->Receive(engineEvent("onHostDisconnected"));
    m_core.calls.clear();
    step(1500ms);
    bool dropped = false;
    // The connection that arrived after the session ended must be disconnected by its id.
    for (const auto &c : m_core.calls)
        dropped
            = dropped || (c.command == "disconnect" && c.arguments["connection"] == "client_late");
    EXPECT_TRUE(dropped);
}

// Groups the tests of the view inside its hosting window: toolbar, rail, splitter, menus and
// styles.
class HostingTest : public RemoteWindowTest
{
};

// The toolbar follows the session column's width however it changes: the window resized, the
// rail opened or closed, the splitter dragged.
TEST_F(HostingTest, ToolbarFollowsTheSessionColumn)
{
    showView();
    SessionShell *shell = m_view->HostWindow();
    // Minimum sizes zeroed so the window can shrink to the narrowest row.
    shell->setMinimumSize(0, 0);
    m_view->setMinimumSize(0, 0);
    QWidget *column = find("SessionColumn");
    auto *layout = find<QSplitter>("SessionLayout");
    auto *disconnect = find<QPushButton>("SessionDisconnectButton");
    struct Row
    {
        int width;
        std::vector<const char *> visible, hidden;
        bool compact; // the disconnect button shows its icon only
    };
    // Each width sits at a threshold where buttons appear or hide: 419 against 420, 619 against
    // 620 for the compact disconnect button, 819 against 820 for the actions button and name.
    const Row rows[] = {
        {419, {"SessionOverflowButton"},
            {"SessionChatButton", "SessionFilesButton", "SessionInfoButton"}, true},
        {420, {"SessionChatButton", "SessionFilesButton"}, {"SessionInfoButton"}, true},
        {477, {"SessionChatButton", "SessionOverflowButton"},
            {"SessionSettingsButton", "SessionFullButton", "SessionInfoButton"}, true},
        {520, {"SessionInfoButton"}, {"SessionSettingsButton"}, true},
        {619, {"SessionInfoButton"}, {"SessionSettingsButton"}, true},
        {620, {"SessionInfoButton"}, {"SessionSettingsButton"}, false},
        {720, {"SessionSettingsButton"}, {"SessionFullButton"}, false},
        {740, {"SessionFullButton"}, {"SessionLogo"}, false},
        {780, {"SessionLogo"}, {"SessionActionsButton"}, false},
        {819, {"SessionOverflowButton"}, {"SessionActionsButton", "RemoteName"}, false},
        {820, {"SessionActionsButton", "RemoteName"}, {"SessionOverflowButton"}, false},
    };
    // Clicks the toggle only when the rail is not already as wanted.
    auto railOpen = [&](bool open) {
        if (m_view->RailOpen() != open)
            QTest::mouseClick(find("RailToggle"), Qt::LeftButton);
        ASSERT_EQ(m_view->RailOpen(), open);
    };
    auto columnIs
        = [&](int width) { return testing::WaitUntil([&] { return column->width() == width; }); };
    // The view this wide; the rail keeps its width.
    auto viewWidth = [&](int width) {
        // Resizes the window, with a fixed height of 600, and waits for the view to follow.
        shell->resize(width, 600);
        ASSERT_TRUE(testing::WaitUntil([&] { return m_view->width() == width; }));
    };
    // The same column width reached four ways, as the toolbar must follow each of them.
    const char *const ways[] = {"window", "rail opened", "rail closed", "splitter"};
    for (const Row &row : rows) {
        for (const char *how : ways) {
            const std::string way = how;
            SCOPED_TRACE(std::to_string(row.width) + " after " + way);
            if (way == "window") {
                railOpen(false);
                viewWidth(row.width);
            } else if (way == "rail opened") {
                railOpen(false);
                // With the rail closed the column takes the whole view; opening the rail takes its
                // width plus the 5-pixel splitter handle, leaving row.width.
                const int wide = row.width + int(m_view->RailWidth()) + 5;
                viewWidth(wide);
                ASSERT_TRUE(columnIs(wide));
                settle();
                railOpen(true);
            } else if (way == "rail closed") {
                railOpen(true);
                viewWidth(row.width);
                settle();
                railOpen(false);
            } else {
                railOpen(true);
                settle();
                // The column 100 short of or past its width, then the handle dragged there;
                // the rail stays within its 190 to 450.
                const int rail = find("ConnectionsRail")->width();
                // The drag direction keeps the rail within 190 to 450: a rail of 300 gives by =
                // -100, a view of 419 + 5 + 300 + 100 = 824 and a column of 519, and dragging the
                // handle 100 left widens the rail to 400 and leaves 419.
                const int by = rail >= 320 ? 100 : -100;
                viewWidth(row.width + 5 + rail - by);
                ASSERT_TRUE(columnIs(row.width - by));
                settle();
                // Handle 1 is the one between the session column and the rail.
                QWidget *handle = layout->handle(1);
                const QPoint grip(2, handle->height() / 2);
                QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, grip);
                QTest::mouseMove(handle, grip + QPoint(by, 0));
                QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, grip + QPoint(by, 0));
            }
            ASSERT_TRUE(columnIs(row.width)) << column->width();
            settle();
            for (const char *name : row.visible)
                EXPECT_TRUE(find(name)->isVisibleTo(m_view)) << name;
            for (const char *name : row.hidden)
                EXPECT_FALSE(find(name)->isVisibleTo(m_view)) << name;
            EXPECT_EQ(disconnect->text().isEmpty(), row.compact);
        }
    }
}

// A column narrower than the toolbar's items: the card scrolls sideways to the last of them.
TEST_F(HostingTest, ToolbarCardScrollsSideways)
{
    showView();
    SessionShell *shell = m_view->HostWindow();
    shell->setMinimumSize(0, 0);
    m_view->setMinimumSize(0, 0);
    auto *scroll = find<QScrollArea>("ToolbarScroll");
    QWidget *disconnect = find("SessionDisconnectButton");
    // True when the disconnect button's right edge lies within the scroll viewport.
    auto rightEdgeShown = [&] {
        const int right = disconnect->mapTo(scroll->viewport(), QPoint(disconnect->width(), 0)).x();
        return right <= scroll->viewport()->width();
    };
    shell->resize(1000, 600);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return !scroll->horizontalScrollBar()->isVisible() && rightEdgeShown(); }));
    settle();
    // The card's height without a scroll bar, to compare with once the bar appears.
    const int wideCard = find("ToolbarBorder")->height();

    // The bar goes below the items, not over them: the card grows by it.
    shell->resize(120, 600);
    ASSERT_TRUE(testing::WaitUntil([&] {
        return scroll->horizontalScrollBar()->isVisible()
            && find("ToolbarBorder")->height() > wideCard;
    }));
    settle();
    EXPECT_FALSE(rightEdgeShown());
    // The scroll area is exactly the content's height plus the bar's.
    EXPECT_EQ(
        scroll->height(), scroll->widget()->height() + scroll->horizontalScrollBar()->height());
    // A sideways turn of the wheel brings the last item in.
    const QPointF at(scroll->viewport()->rect().center());
    QWheelEvent wheel(at, scroll->viewport()->mapToGlobal(at), QPoint(), QPoint(-1200, 0),
        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(scroll->viewport(), &wheel);
    EXPECT_TRUE(rightEdgeShown());

    // Widening again hides the bar and returns the card to its first height.
    shell->resize(1000, 600);
    ASSERT_TRUE(testing::WaitUntil([&] { return !scroll->horizontalScrollBar()->isVisible(); }));
    EXPECT_TRUE(testing::WaitUntil([&] { return find("ToolbarBorder")->height() == wideCard; }));
}

TEST_F(HostingTest, OverflowMenuListsHiddenButtonsAndAlwaysTheInformation)
{
    showView();
    // At 1200 wide every button fits, so the menu holds only the information entry.
    m_view->resize(1200, 700);
    m_view->RefreshSessionOverflow();
    m_view->SessionOverflowClick();
    auto *menu = m_view->findChild<QMenu *>(QStringLiteral("SessionOverflowMenu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Informacje o połączeniu"));
    menu->close();
}

TEST_F(HostingTest, SessionsShareOneWindowAndClosingKeepsAVisibleFileWindowsSession)
{
    showView();
    connect();
    // The rail is opened on the first view before the second joins its window.
    m_view->ToggleRailClick();
    RemoteWindow *other = makeView();
    QPointer<RemoteWindow> b(other);
    // The second view is opened in its own window first, and that window is watched with a guarded
    // pointer.
    b->OpenMode(QStringLiteral("desktop"));
    QPointer<SessionShell> ownShell = b->HostWindow();
    // Moving the second view into the first's window closes its own window, hides the first
    // without disconnecting it, and shows the rail open.
    m_view->PresentInSameWindow(b);
    QApplication::processEvents();
    EXPECT_EQ(m_view->HostWindow()->Content(), b.data());
    EXPECT_FALSE(m_view->Presented());
    EXPECT_TRUE(m_view->Connected());
    EXPECT_TRUE(b->RailOpen());
    ASSERT_TRUE(testing::WaitUntil([&] { return !ownShell; })) << "B's own window closed";
    EXPECT_FALSE(b->IsClosed());
    // A visible file window keeps the session open: closing only hides.
    m_view->OpenMode(QStringLiteral("desktop"));
    QWidget fileWindow;
    fileWindow.show();
    m_view->FileWindow = &fileWindow;
    m_view->HostWindow()->close();
    EXPECT_FALSE(m_view->IsClosed());
    EXPECT_FALSE(m_view->HostWindow()->isVisible());
    EXPECT_FALSE(m_view->Presented());
    // After EndSession the window closes for good.
    bool closed = false;
    // EndSession raises Closed, hides the file window and finally disconnects.
    m_view->Closed = [&] { closed = true; };
    m_view->EndSession();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(fileWindow.isVisible());
    settle();
    EXPECT_EQ(m_core.commands().back(), "disconnect");
    delete b.data();
}

// The session's style table, read back from what the widgets show: sizes from their geometry,
// fonts from their fonts, colours from their pixels.
TEST_F(HostingTest, StyleTableIsWhatTheWidgetsShow)
{
    // A reconnect function is set so the ended state at the end of the test offers the reconnect
    // button.
    m_view->ReconnectFunction
        = []() -> QCoro::Task<Outcome<std::string>> { co_return std::string("client_new"); };
    showView();
    connect();
    m_view->ChatClick(); // the rail open on the chat tab: the chat button is selected
    // An Android host makes the navigation bar and its buttons show for the rows below.
    androidReady("android");
    // On a real X server the window's size arrives from the server, and the toolbar follows the
    // session column a turn of the event loop later.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_view->HostWindow()));
    settle();
    // The wanted colours come from the Appearance brushes by their hex names, not from fixed RGB
    // values.
    auto colour
        = [](const char *text) { return Appearance::Brush(QString::fromLatin1(text))->color(); };
    // Grabs only the widget itself, so its own painting is measured without what lies behind it.
    auto pixel
        = [](QWidget *widget, int x, int y) { return widget->grab().toImage().pixelColor(x, y); };
    auto mid = [](QWidget *w) { return w->width() / 2; };
    // What the window shows at a point of a widget, backgrounds behind it included.
    auto shown = [&](QWidget *widget, int x, int y) {
        return m_view->grab().toImage().pixelColor(widget->mapTo(m_view.data(), QPoint(x, y)));
    };
    struct Row
    {
        const char *what;
        std::function<QVariant()> shown;
        QVariant wanted;
    };
    QWidget *settings = find("SessionSettingsButton");
    QWidget *chat = find("SessionChatButton");
    QWidget *disconnect = find("SessionDisconnectButton");
    QWidget *toolbar = find("ToolbarBorder");
    QWidget *rail = find("ConnectionsRail");
    QWidget *railToggle = find("RailToggle");
    QWidget *android = find("AndroidNavigation");
    QWidget *androidBack = find("Android-back");
    auto *layout = find<QSplitter>("SessionLayout");
    auto *status = find<QLabel>("ConnectionStatus");
    auto *name = find<QLabel>("RemoteName");
    // Each row reads one property back from the widgets and compares it with the style table.
    const Row rows[] = {
        // Every button of the view: 14-pixel text, at least 38 high.
        {"button font", [&] { return settings->font().pixelSize(); }, 14},
        {"button height", [&] { return settings->height(); }, 38},
        {"disconnect height", [&] { return disconnect->height(); }, 38},
        {"disconnect font", [&] { return disconnect->font().pixelSize(); }, 14},
        // Toolbar buttons: white with the light border and dark text; the selected one blue.
        {"button fill", [&] { return pixel(settings, mid(settings), 3); }, colour("#FFFFFF")},
        {"button border", [&] { return pixel(settings, mid(settings), 0); }, colour("#CFDCE7")},
        {"button corner is round",
            [&] { return pixel(settings, 0, 0) != pixel(settings, mid(settings), 0); }, true},
        {"button text", [&] { return settings->palette().color(QPalette::ButtonText); },
            colour("#20364B")},
        {"selected fill", [&] { return pixel(chat, mid(chat), 3); }, colour("#E2F2FF")},
        {"overflow width", [&] { return find("SessionOverflowButton")->maximumWidth(); }, 36},
        {"overflow font", [&] { return find("SessionOverflowButton")->font().pixelSize(); }, 24},
        // The collapse toggle and the rail toggle.
        {"collapse size", [&] { return find("CollapseToolbar")->size(); }, QSize(32, 32)},
        {"rail toggle size", [&] { return railToggle->size(); }, QSize(40, 56)},
        {"rail toggle left border", [&] { return pixel(railToggle, 0, 28); }, colour("#CFDCE7")},
        {"rail toggle open right side", [&] { return pixel(railToggle, 39, 28); },
            colour("#FFFFFF")},
        // The toolbar card: border below and at the sides, none on top, 8 from the sides and
        // 6 above the Viewport.
        {"card bottom border", [&] { return pixel(toolbar, mid(toolbar), toolbar->height() - 1); },
            colour("#CFDCE7")},
        {"card top has no border",
            [&] { return pixel(toolbar, mid(toolbar), 0) != colour("#CFDCE7"); }, true},
        {"card gap below", [&] { return find("Viewport")->y() - toolbar->geometry().bottom() - 1; },
            6},
        {"remote name colour", [&] { return name->palette().color(QPalette::WindowText); },
            colour("#20364B")},
        {"remote name weight", [&] { return name->font().weight(); }, int(QFont::DemiBold)},
        // The status text, the rail, its splitter and the Android bar.
        {"status colour", [&] { return status->palette().color(QPalette::WindowText); },
            colour("#DCE4EB")},
        {"status font", [&] { return status->font().pixelSize(); }, 19},
        {"rail fill", [&] { return pixel(rail, 2, rail->height() - 3); }, colour("#F3F6FA")},
        {"splitter", [&] { return layout->handle(1)->width(); }, 5},
        {"splitter fill",
            [&] { return pixel(layout->handle(1), 2, layout->handle(1)->height() / 2); },
            colour("#395169")},
        {"android bar fill", [&] { return pixel(android, 1, 1); }, colour("#0A3C60")},
        {"android button size", [&] { return androidBack->size(); }, QSize(44, 44)},
        {"android button fill", [&] { return pixel(androidBack, 22, 3); }, colour("#104A72")},
        {"android button border", [&] { return pixel(androidBack, 22, 0); }, colour("#31688E")},
        {"viewport", [&] { return shown(find("Viewport"), 3, 3); }, colour("#101820")},
        {"view", [&] { return shown(m_view, 2, 2); }, colour("#101820")},
    };
    for (const Row &row : rows)
        EXPECT_EQ(row.shown(), row.wanted) << row.what;

    // Under the pointer a toolbar button turns pale blue.
    QTest::mouseMove(settings, QPoint(mid(settings), settings->height() / 2));
    // Waits until Qt sees the pointer over the button before reading the hover colour.
    ASSERT_TRUE(testing::WaitUntil([&] { return settings->underMouse(); }));
    EXPECT_EQ(pixel(settings, mid(settings), 3), colour("#E9F2FA"));
    // Moving the pointer away ends the hover before the next checks.
    QTest::mouseMove(find("Viewport"), QPoint(5, 300));

    // Collapsed: a 48 by 28 toggle on no card at all.
    m_view->CollapseToolbarClick();
    QApplication::processEvents();
    EXPECT_EQ(find("CollapseToolbar")->size(), QSize(48, 28));
    EXPECT_EQ(shown(toolbar, 1, toolbar->height() - 1), colour("#101820"));
    m_view->CollapseToolbarClick();

    // Ended: a black Viewport with the reconnect button, 38 high like every button.
    m_view->Receive(engineEvent("onHostDisconnected"));
    m_view->CancelReconnect();
    QApplication::processEvents();
    EXPECT_EQ(shown(find("Viewport"), 3, 3), QColor(0, 0, 0));
    EXPECT_EQ(find("Viewport")->y(), 0) << "the hidden card leaves no strip above";
    EXPECT_EQ(find("ReconnectButton")->height(), 38);
}

TEST_F(HostingTest, RailWithoutFactoryAndCollapsedToolbarIsRemembered)
{
    showView();
    // Opening the rail without a factory shows the sign-in label in it.
    m_view->ToggleRailClick();
    auto *signIn = find<QLabel>("RailSignIn");
    ASSERT_NE(signIn, nullptr);
    EXPECT_EQ(signIn->text(), QStringLiteral("Zaloguj się, aby synchronizować urządzenia."));
    // Collapsing the toolbar is saved in DesktopPreferences, and a view made afterwards starts
    // with its toolbar hidden.
    m_view->CollapseToolbarClick();
    EXPECT_FALSE(DesktopPreferences::Current().ToolbarOpen);
    RemoteWindow *next = makeView();
    EXPECT_FALSE(next->findChild<QWidget *>(QStringLiteral("SessionToolbar"))->isVisibleTo(next));
    delete next;
}

} // namespace
} // namespace desktop
