// The session view's file clipboard and file drops, against the host's real file session run in
// this process: frames leave through the view's core channel and the answers come back through
// its file-window slot, as from a connected host. Time is the injected clock.

#include "desktop/files/file_clipboard.h"
#include "desktop/files/files_window.h"
#include "desktop/session/in_process_host.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_view_fixture.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

#include <filesystem>

namespace desktop {
namespace {

namespace fs = std::filesystem;
using Value = base::json::Value;
using namespace std::chrono_literals;

// Awaits the task and stores its outcome in out. A test can start a coroutine, move the clock and
// later check whether and how it ended. The fixture keeps both the task and out as members so they
// outlive each step.
QCoro::Task<void> keep(QCoro::Task<Outcome<void>> task, std::optional<Outcome<void>> &out)
{
    out = co_await std::move(task);
}

class RemoteWindowFilesTest : public testing::HostedSessionViewTest
{
protected:
    // Order matters here. The fake revision is installed before the view opens, and ActiveOverride
    // makes IsActive follow m_active instead of real window focus. The connected event and settle
    // run before Requests is cleared, so each test starts with an empty request log.
    void SetUp() override
    {
        HostedSessionViewTest::SetUp();
        // Tests bump m_revision.Value to stand for a local copy by the user. TearDown puts nullptr
        // back only after the base teardown has run.
        files::ClipboardRevision::Replace(&m_revision);
        openHostedView();
        m_view->ActiveOverride = [this] { return m_active; };
        // Reconnecting always succeeds with a fixed client id, so a disconnect in a test leads
        // into the reconnecting state with no real host.
        m_view->ReconnectFunction
            = []() -> QCoro::Task<Outcome<std::string>> { co_return std::string("client_2"); };
        m_view->OpenMode(QStringLiteral("desktop"));
        m_view->HostWindow()->resize(900, 600);
        m_view->Receive(engine(Value {{"type", "onHostConnected"}}));
        m_view->HostWindow()->activateWindow();
        viewport()->setFocus();
        settle();
        m_host->Requests.clear(); // the view's own greeting
        // A known local text lets tests tell whether a host text replaced the local clipboard or
        // was held back.
        QApplication::clipboard()->setText(QStringLiteral("local"));
    }
    // The file window is deleted and Closed is cleared before the base teardown, so closing the
    // view calls back into nothing from the finished test.
    void TearDown() override
    {
        if (m_view) {
            delete m_view->FileWindow.data();
            m_view->Closed = nullptr;
            m_view->CancelReconnect();
        }
        HostedSessionViewTest::TearDown();
        files::ClipboardRevision::Replace(nullptr);
    }
    QWidget *viewport() { return m_view->findChild<QWidget *>(QStringLiteral("Viewport")); }
    QLabel *status() { return m_view->findChild<QLabel *>(QStringLiteral("ConnectionStatus")); }
    QString statusText() { return status()->text(); }
    bool statusShown() { return status()->isVisibleTo(m_view); }
    // Null when no file window exists or when the one held is not a FilesWindow.
    files::FilesWindow *panel()
    {
        return dynamic_cast<files::FilesWindow *>(m_view->FileWindow.data());
    }
    // A local file with its content.
    QString file(const char *name, const std::string &content)
    {
        testing::WriteFile((m_local / name).string(), content);
        return QString::fromStdString((m_local / name).string());
    }
    // Files the host's clipboard names, by their names.
    std::vector<std::string> hostClipboardNames() const
    {
        std::vector<std::string> names;
        for (const std::string &path : m_host->Clipboard.files())
            names.push_back(fs::path(path).filename().string());
        return names;
    }
    // Drags data over the Viewport and drops it there; whether the drag was taken and whether
    // the drop was.
    std::pair<bool, bool> dragAndDrop(const QList<QUrl> &urls)
    {
        // The mime data is made on the heap and deleted only after both events, because both
        // events refer to it.
        auto *data = new QMimeData;
        data->setUrls(urls);
        const QPointF at = QPointF(viewport()->rect().center());
        QDragEnterEvent enter(
            at.toPoint(), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        // The enter event proposes MoveAction and starts ignored. Taken therefore needs the
        // viewport both to accept and to switch the action to copy, so accepting without choosing
        // copy counts as not taken.
        enter.setDropAction(Qt::MoveAction);
        enter.ignore();
        QApplication::sendEvent(viewport(), &enter);
        const bool taken = enter.isAccepted() && enter.dropAction() == Qt::CopyAction;
        QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        // Ignored first, so isAccepted reports only the viewport's own decision.
        drop.ignore();
        QApplication::sendEvent(viewport(), &drop);
        const bool dropped = drop.isAccepted();
        delete data;
        return {taken, dropped};
    }
    // The keyboard events sent, as the core records them, without release-all.
    std::vector<std::string> keyEvents() const
    {
        auto keys = m_core.keys();
        std::erase(keys, std::string("*"));
        return keys;
    }
    // The whole sequence is compared, so a missing, extra or reordered key event fails the check.
    std::vector<std::string> ctrlV() const { return {"+29", "+47", "-47", "-29"}; }
    // Starts a copy; it waits 250 ms on the clock before it asks the host.
    void startCopy(std::int64_t revision)
    {
        // The task is stored in m_copying so it stays alive while the test moves the clock. Its
        // outcome lands in m_copied.
        m_copying = keep(m_view->CopyRemoteFilesAsync(revision), m_copied);
    }
    void finishCopy()
    {
        // Advancing exactly 250 ms ends the copy's wait. WaitUntil then lets the host's answer
        // come back through the event loop.
        m_clock.advance(250ms);
        ASSERT_TRUE(testing::WaitUntil([&] { return m_copied.has_value(); }));
        ASSERT_TRUE(*m_copied);
        // Reset so the next startCopy in a loop begins from an empty outcome.
        m_copied.reset();
    }
    std::int64_t hostRevision()
    {
        // Yields -1 when the view could not read the version, after recording a test failure.
        auto version = testing::Await(m_view->ClipboardVersionAsync());
        EXPECT_TRUE(version.has_value());
        return version.value_or(-1);
    }
    void hostText(const char *text)
    {
        // Feeds a host clipboard text event as the engine would deliver it.
        m_view->Receive(engine(Value {{"type", "clipboardReceived"}, {"text", text}}));
    }

    // Handed to ClipboardRevision in SetUp. Its Value is the local clipboard revision the view
    // reads.
    files::FakeClipboardRevision m_revision;
    bool m_active = true;
    // Empty until the copy started by startCopy has ended.
    std::optional<Outcome<void>> m_copied;
    QCoro::Task<void> m_copying;
};

// Each row pastes a fresh a.txt with the same staging and status. Only the Ctrl+V sequence depends
// on whether the view counts as active.
TEST_F(RemoteWindowFilesTest, APasteStagesTheFilesAndPressesCtrlVOnlyInTheActiveView)
{
    const struct
    {
        const char *what;
        bool active;
        bool keys;
    } rows[] = {
        {"the view is the active window", true, true},
        {"another window is active", false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Clears the recorded core calls so keyEvents shows only this row's keys.
        m_core.calls.clear();
        m_active = row.active;
        const QString a = file("a.txt", "pierwszy");
        auto pasted = testing::Await(m_view->PasteRemoteFilesAsync({a}, true));
        ASSERT_TRUE(pasted);
        EXPECT_EQ(hostClipboardNames(), std::vector<std::string> {"a.txt"});
        EXPECT_EQ(statusText(), QStringLiteral("Pliki gotowe w schowku zdalnego komputera."));
        EXPECT_TRUE(statusShown());
        EXPECT_EQ(keyEvents(), row.keys ? ctrlV() : std::vector<std::string> {});
        // The clipboard lock must already be released when the paste returns.
        EXPECT_FALSE(m_view->ClipboardLock.IsHeld());
        // Emptied so the next row's name check sees only its own file.
        m_host->Clipboard.setFiles({});
    }
    // The status goes 3.5 s after the paste's end.
    m_clock.advance(3499ms);
    // Still shown at 3499 ms and hidden after 1 ms more, which pins the timeout at exactly 3500
    // ms.
    EXPECT_TRUE(statusShown());
    m_clock.advance(1ms);
    EXPECT_FALSE(statusShown());
}

TEST_F(RemoteWindowFilesTest, TheWindowAPasteMadeStaysHiddenAndTheFilesButtonShowsIt)
{
    auto *button = m_view->findChild<QPushButton *>(QStringLiteral("SessionFilesButton"));
    EXPECT_FALSE(button->property("class").toString().contains(QStringLiteral("selected")));
    auto pasted = testing::Await(m_view->PasteRemoteFilesAsync({file("a.txt", "x")}, false));
    ASSERT_TRUE(pasted);
    // A QPointer turns null once the window is deleted, which the WaitUntil below watches.
    QPointer<files::FilesWindow> made = panel();
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->isVisible());
    EXPECT_TRUE(button->property("class").toString().contains(QStringLiteral("selected")));
    button->click();
    EXPECT_EQ(panel(), made.data()) << "the same window with its session";
    EXPECT_TRUE(made->isVisible());
    // Closing it forgets it; the next use makes a new one.
    made->close();
    // Closing clears the view's reference at once, while the window object itself is deleted
    // later.
    EXPECT_EQ(m_view->FileWindow, nullptr);
    EXPECT_FALSE(button->property("class").toString().contains(QStringLiteral("selected")));
    EXPECT_TRUE(testing::WaitUntil([&] { return !made; }));
    EXPECT_TRUE(m_view->Connected()) << "the view is shown: the session stays";
    // A window made on demand after the old one is gone also starts hidden.
    files::FilesWindow *next = m_view->CreateFilePanel();
    EXPECT_NE(next, nullptr);
    EXPECT_FALSE(next->isVisible());
}

TEST_F(RemoteWindowFilesTest, DropsOnTheViewport)
{
    const QString a = file("a.txt", "pierwszy");
    const QString b = file("b.txt", "drugi");
    const QList<QUrl> both {QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)};

    // Two local files dropped: both staged and named on the host's clipboard, then Ctrl+V.
    auto [taken, dropped] = dragAndDrop(both);
    EXPECT_TRUE(taken);
    EXPECT_TRUE(dropped);
    // The drop returns before staging ends; the release of the lock marks its end.
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_view->ClipboardLock.IsHeld(); }));
    EXPECT_EQ(hostClipboardNames(), (std::vector<std::string> {"a.txt", "b.txt"}));
    EXPECT_EQ(keyEvents(), ctrlV());
    // Focus stays on the Viewport, so the following keys still reach the remote.
    EXPECT_TRUE(viewport()->hasFocus());

    // No file among the items (a web link, a file manager's virtual item): not even taken.
    m_core.calls.clear();
    m_host->Requests.clear();
    // A sentinel text shows that the refused drags set no status.
    status()->setText(QStringLiteral("-"));
    for (const QList<QUrl> &urls : {QList<QUrl> {QUrl(QStringLiteral("https://x/y"))},
             QList<QUrl> {
                 QUrl(QStringLiteral("trash:///a.txt")), QUrl(QStringLiteral("https://x/y"))}}) {
        SCOPED_TRACE(urls.first().toString().toStdString());
        std::tie(taken, dropped) = dragAndDrop(urls);
        EXPECT_FALSE(taken);
        EXPECT_FALSE(dropped);
    }
    // settle lets queued work run before the check that no request went out.
    settle();
    EXPECT_TRUE(m_host->Requests.empty());
    EXPECT_EQ(statusText(), QStringLiteral("-"));

    // One file is enough; the link beside it is left out.
    m_host->Clipboard.setFiles({});
    std::tie(taken, dropped)
        = dragAndDrop({QUrl(QStringLiteral("https://x/y")), QUrl::fromLocalFile(b)});
    EXPECT_TRUE(taken);
    EXPECT_TRUE(dropped);
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_view->ClipboardLock.IsHeld(); }));
    EXPECT_EQ(hostClipboardNames(), std::vector<std::string> {"b.txt"});

    // While a paste runs: the second drop does nothing and shows nothing.
    m_host->Clipboard.setFiles({});
    // With Hold set, the host keeps its answers until LetGo, so the first paste stays in progress.
    m_host->Hold = true;
    std::tie(taken, dropped) = dragAndDrop({QUrl::fromLocalFile(a)});
    EXPECT_TRUE(dropped);
    // Waits until a request is actually held, so the status check sees the paste still running.
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_host->Held.empty(); }));
    EXPECT_EQ(statusText(), QStringLiteral("Przesyłanie plików…"));
    // Only the unchanged status and, later, the host clipboard show that this second drop staged
    // nothing.
    std::tie(taken, dropped) = dragAndDrop({QUrl::fromLocalFile(b)});
    EXPECT_EQ(statusText(), QStringLiteral("Przesyłanie plików…"));
    m_host->LetGo(m_view);
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_view->ClipboardLock.IsHeld(); }));
    // Only a.txt: the drop made during the held paste added nothing.
    EXPECT_EQ(hostClipboardNames(), std::vector<std::string> {"a.txt"});

    // While reconnecting: nothing is taken, nothing is sent.
    m_view->Receive(engine(Value {{"type", "onHostDisconnected"}}));
    ASSERT_TRUE(m_view->Reconnecting());
    m_host->Requests.clear();
    // The status now shows the connection state, and a refused drop must leave it as it is.
    const QString shown = statusText();
    std::tie(taken, dropped) = dragAndDrop(both);
    EXPECT_FALSE(taken);
    EXPECT_FALSE(dropped);
    settle();
    EXPECT_TRUE(m_host->Requests.empty());
    EXPECT_EQ(statusText(), shown);
}

TEST_F(RemoteWindowFilesTest, AHostRefusalShowsItsCodeFor3500Ms)
{
    // The script refuses only the two clipboard operations, with ok false and an error code.
    // Returning nullopt passes every other frame to the real file session.
    m_host->Script = [](const Value &frame) -> std::optional<Value> {
        const std::string op = frame.value("op", "");
        if (op != "clipboard-stage" && op != "clipboard-list")
            return std::nullopt;
        // The reply keeps the frame's id so the view can match it to its request.
        return Value {{"protocol", "zr-files-v1"}, {"id", frame.value("id", 0)}, {"ok", false},
            {"error", "UNSUPPORTED"}};
    };
    const struct
    {
        const char *what;
        bool paste;
        const char *event;
    } rows[] = {{"paste", true, "upload-failed"}, {"copy", false, "download-failed"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        m_core.calls.clear();
        if (row.paste) {
            auto pasted = testing::Await(m_view->PasteRemoteFilesAsync({file("a.txt", "x")}, true));
            EXPECT_TRUE(pasted) << "shown, not passed on";
        } else {
            // Starts from revision 0. The copy asks the host only after the 250 ms wait.
            startCopy(0);
            finishCopy();
        }
        EXPECT_EQ(statusText(), QStringLiteral("UNSUPPORTED"));
        EXPECT_TRUE(statusShown());
        // Exactly one diagnostic record per refusal, under the clipboard category and the row's
        // event.
        const auto recorded = records("clipboard", row.event);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0]["code"], "IOException");
        EXPECT_TRUE(keyEvents().empty()) << "a failed paste sends no Ctrl+V";
        EXPECT_TRUE(m_host->Clipboard.files().empty());
        // As with a successful paste, the refusal status hides exactly 3500 ms after it was set.
        m_clock.advance(3499ms);
        EXPECT_TRUE(statusShown());
        m_clock.advance(1ms);
        EXPECT_FALSE(statusShown());
    }
}

TEST_F(RemoteWindowFilesTest, ACopyPutsTheHostsFilesHereAndHoldsItsTextBackFor2s)
{
    const fs::path remote = m_root / "remote" / "Docs";
    fs::create_directories(remote);
    testing::WriteFile((remote / "raport.txt").string(), "dane raportu");
    // The revision is read before the host's clipboard gets the file, and the copy starts from it.
    const std::int64_t before = hostRevision();
    m_host->Clipboard.setFiles({(remote / "raport.txt").string()});
    startCopy(before);
    finishCopy();
    EXPECT_EQ(statusText(), QStringLiteral("Pliki skopiowane. Wklej je u siebie przez Ctrl+V."));
    // The copies are local paths under the transfer cache and hold the host file's content.
    const QStringList copies = files::LocalPaths(QApplication::clipboard()->mimeData());
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(copies[0].startsWith(files::TransferCacheRoot()));
    EXPECT_EQ(testing::ReadFile(copies[0].toStdString()), "dane raportu");

    // The host's text right after the copy would replace the files.
    m_clock.advance(1999ms);
    // At 1999 ms after the copy, the host's text is held back and the clipboard still names the
    // copies.
    hostText("tekst hosta");
    EXPECT_EQ(files::LocalPaths(QApplication::clipboard()->mimeData()), copies);
    // At 2000 ms the hold is over, so the next host text replaces the local clipboard.
    m_clock.advance(1ms);
    hostText("później");
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("później"));
}

TEST_F(RemoteWindowFilesTest, AHostTextHeldDuringACopyWithoutFilesIsAppliedUnlessTheUserCopied)
{
    const struct
    {
        const char *what;
        bool userCopied;
        QString after;
    } rows[] = {
        {"the local clipboard is as it was", false, QStringLiteral("od hosta")},
        {"the user copied meanwhile", true, QStringLiteral("local")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        QApplication::clipboard()->setText(QStringLiteral("local"));
        const std::int64_t revision = hostRevision(); // nothing new follows on the host
        startCopy(revision);
        hostText("od hosta");
        // Text arriving during the copy is held rather than applied to the local clipboard.
        EXPECT_EQ(m_view->HeldHostClipboardText, std::optional<std::string>("od hosta"));
        if (row.userCopied)
            ++m_revision.Value;
        finishCopy();
        // In both rows the held text is cleared when the copy ends.
        EXPECT_FALSE(m_view->HeldHostClipboardText.has_value());
        EXPECT_EQ(QApplication::clipboard()->text(), row.after);
    }
}

TEST_F(RemoteWindowFilesTest, CtrlCReadsTheRevisionAndCopiesAfterTheKeys)
{
    const fs::path remote = m_root / "remote" / "Docs";
    fs::create_directories(remote);
    testing::WriteFile((remote / "c.txt").string(), "z hosta");
    // The host's C arrives before its clipboard changes.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    // Ctrl+C on the viewport sends the keys and starts a copy, which takes the clipboard lock.
    QApplication::sendEvent(viewport(), &press);
    ASSERT_TRUE(testing::WaitUntil([&] { return m_view->ClipboardLock.IsHeld(); }));
    // The keys are already recorded while the lock is still held, before any copy result.
    EXPECT_EQ(keyEvents(), (std::vector<std::string> {"+29", "+46", "-46", "-29"}));
    // The host's clipboard gets the file only after the keys, inside the 250 ms wait, and the copy
    // still finds it.
    m_host->Clipboard.setFiles({(remote / "c.txt").string()});
    m_clock.advance(250ms);
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_view->ClipboardLock.IsHeld(); }));
    const QStringList copies = files::LocalPaths(QApplication::clipboard()->mimeData());
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(testing::ReadFile(copies[0].toStdString()), "z hosta");
    // The release completes the key pair; its effect is not checked.
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(viewport(), &release);
}

TEST_F(RemoteWindowFilesTest, TheStatusStaysWhileReconnectingAndClosingEndsACopysWait)
{
    // A drop of the connection: the status then tells the connection's state and stays.
    auto pasted = testing::Await(m_view->PasteRemoteFilesAsync({file("a.txt", "x")}, false));
    ASSERT_TRUE(pasted);
    m_view->Receive(engine(Value {{"type", "onHostDisconnected"}}));
    // 3500 ms would hide a paste status, but after the disconnect the status shows the connection
    // state and stays.
    m_clock.advance(3500ms);
    EXPECT_TRUE(statusShown()) << statusText().toStdString();
    EXPECT_NE(statusText(), QStringLiteral("Pliki gotowe w schowku zdalnego komputera."));

    // Closing the view ends the copy's 250 ms wait at once and lets the lock go.
    m_view->CancelReconnect();
    startCopy(0);
    ASSERT_TRUE(m_view->ClipboardLock.IsHeld());
    // Closed without moving the clock, so the outcome must come from the close alone.
    m_view->Close();
    ASSERT_TRUE(testing::WaitUntil([&] { return m_copied.has_value(); }));
    EXPECT_TRUE(*m_copied);
    // m_view may already be deleted after Close, so the lock is checked only while it still
    // exists.
    EXPECT_EQ(m_view ? m_view->ClipboardLock.IsHeld() : false, false);
}

} // namespace
} // namespace desktop
