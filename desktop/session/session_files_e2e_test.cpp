// Files between the two desktops through the session view, on a whole session: the real core,
// the testbed server and a portable host on its own X server. The application runs on another,
// and a second X client on each display plays the other program that copies or pastes files.

#include "desktop/files/file_clipboard.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_e2e.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/completion.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "internal/base/clock.h"
#include "internal/platform/file_clipboard.h"
#include "internal/platform/x11_test_support.h"
#include "tests/support/file_channel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <future>

namespace desktop {
namespace {

namespace fs = std::filesystem;
using Value = base::json::Value;
using namespace std::chrono_literals;

// The system's clock, except that a copy's 250 ms wait lasts until the test lets it go.
class HeldCopyWaitClock : public base::Clock
{
public:
    std::chrono::system_clock::time_point now() const override { return base::SystemClock().now(); }
    std::chrono::steady_clock::time_point steadyNow() const override
    {
        return base::SystemClock().steadyNow();
    }
    QCoro::Task<bool> sleep(std::chrono::milliseconds d, base::CancellationToken token) override
    {
        if (d != 250ms) {
            const bool passed = co_await base::SystemClock().sleep(d, token);
            co_return passed;
        }
        auto turn = std::make_shared<Completion<bool>>();
        m_held.push_back(turn);
        const bool passed = co_await *turn;
        co_return passed;
    }
    bool Holding() const { return !m_held.empty(); }
    void LetGo()
    {
        for (auto &turn : std::exchange(m_held, {}))
            turn->Complete(true);
    }

private:
    std::vector<std::shared_ptr<Completion<bool>>> m_held;
};

class SessionFilesE2eTest : public testing::SessionE2eTest
{
protected:
    void SetUp() override
    {
        m_inputLog = m_folder.sub("input") + "/input.jsonl";
        m_host.env()["BRISKO_HOST_INPUT_LOG"] = m_inputLog;
        SessionE2eTest::SetUp();
    }
    void TearDown() override
    {
        m_clock.LetGo();
        if (m_window)
            delete m_window->FileWindow.data();
        SessionE2eTest::TearDown();
    }
    // A session view on the held clock, shown with the keyboard on its Viewport.
    void openSession()
    {
        auto connection = testing::Await(connectAsync());
        ASSERT_TRUE(connection.has_value());
        RemoteWindow::Services services;
        services.call = [this](std::string command, Value arguments) {
            return m_bridge->CallAsync(std::move(command), std::move(arguments));
        };
        services.clock = &m_clock;
        m_window
            = new RemoteWindow(services, *connection, m_host.deviceId(), QStringLiteral("Host"));
        m_window->OpenMode(QStringLiteral("desktop"));
        ASSERT_TRUE(testing::WaitUntil([&] { return m_window->Connected(); }, 30s));
        SessionShell *shell = m_window->HostWindow();
        shell->Foreground();
        ASSERT_TRUE(testing::WaitUntil([&] { return shell->isActiveWindow(); }));
        viewport()->setFocus();
        QApplication::processEvents();
    }
    QWidget *viewport() const { return m_window->findChild<QWidget *>(QStringLiteral("Viewport")); }
    QString status() const
    {
        return m_window->findChild<QLabel *>(QStringLiteral("ConnectionStatus"))->text();
    }
    // Whether the view's status came to read text.
    bool statusReads(const char *text) const
    {
        const QString wanted = QString::fromUtf8(text);
        return testing::WaitUntil([&] { return status() == wanted; }, 60s);
    }
    // Whether the host recorded the key's scan code pressed or released, from record `from` on;
    // the record's position.
    std::optional<std::size_t> keyLogged(
        int scanCode, const char *eventType, std::size_t from = 0) const
    {
        const std::vector<Value> log = testing::HostInputLog(m_inputLog);
        for (std::size_t i = from; i < log.size(); ++i) {
            const Value &e = log[i];
            if (e.value("type", "") == "keyboardEvent" && e.value("nativeScanCode", 0) == scanCode
                && e.value("eventType", "") == eventType)
                return i;
        }
        return std::nullopt;
    }
    bool waitKey(int scanCode, const char *eventType, std::size_t from = 0) const
    {
        return testing::WaitUntil(
            [&] { return keyLogged(scanCode, eventType, from).has_value(); }, 20s);
    }
    // The other program on the host's desktop: it talks to the display DISPLAY names at each
    // call.
    std::vector<std::string> hostClipboard()
    {
        platform::ScopedEnv display;
        display.set("DISPLAY", m_hostDisplay->display());
        auto named = m_hostProgram->readFiles();
        EXPECT_TRUE(named) << named.error().describe();
        return named ? *named : std::vector<std::string> {};
    }
    bool hostCopies(const std::vector<std::string> &paths)
    {
        platform::ScopedEnv display;
        display.set("DISPLAY", m_hostDisplay->display());
        return bool(m_hostProgram->writeFiles(paths));
    }
    // What the application's clipboard names, read by the other program here; the application
    // answers through its event loop, so the read runs beside it.
    std::vector<std::string> appClipboard()
    {
        platform::FileClipboard *other = m_appProgram;
        auto reading = std::async(std::launch::async, [other] { return other->readFiles(); });
        EXPECT_TRUE(testing::WaitUntil(
            [&] { return reading.wait_for(0s) == std::future_status::ready; }, 20s));
        auto named = reading.get();
        EXPECT_TRUE(named) << named.error().describe();
        return named ? *named : std::vector<std::string> {};
    }
    std::string write(const fs::path &path, const std::string &bytes)
    {
        fs::create_directories(path.parent_path());
        testing::WriteFile(path.string(), bytes);
        return path.string();
    }
    static std::string nameOf(const std::string &path) { return fs::path(path).filename(); }

    HeldCopyWaitClock m_clock;
    std::string m_inputLog;
    platform::FileClipboard *m_hostProgram = platform::NewX11FileClipboardForTesting();
    platform::FileClipboard *m_appProgram = platform::NewX11FileClipboardForTesting();
};

constexpr int kControl = 0x1D, kC = 0x2E, kV = 0x2F;

TEST_F(SessionFilesE2eTest, CtrlVPutsTheOtherProgramsFilesOnTheHostsClipboard)
{
    const std::string bytes = testsupport::PseudoRandomBytes(300 * 1024);
    const fs::path elsewhere = m_folder.sub("elsewhere");
    const std::string one = write(elsewhere / "jeden.bin", bytes);
    const std::string two = write(elsewhere / "dwa.txt", "drugi plik");
    openSession();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(m_appProgram->writeFiles({one, two}));
    QTest::keyPress(viewport(), Qt::Key_Control);
    QTest::keyClick(viewport(), Qt::Key_V, Qt::ControlModifier);
    QTest::keyRelease(viewport(), Qt::Key_Control);
    ASSERT_TRUE(statusReads("Pliki gotowe w schowku zdalnego komputera."))
        << status().toStdString();

    const std::vector<std::string> named = hostClipboard();
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(nameOf(named[0]), "jeden.bin");
    EXPECT_EQ(nameOf(named[1]), "dwa.txt");
    EXPECT_TRUE(testing::ReadFile(named[0]) == bytes);
    EXPECT_EQ(testing::ReadFile(named[1]), "drugi plik");
    EXPECT_TRUE(named[0].starts_with(m_host.home())) << named[0] << " is staged in the home";
    // Ctrl and V pressed and released on the host after the files were there.
    ASSERT_TRUE(waitKey(kControl, "press"));
    const std::size_t control = *keyLogged(kControl, "press");
    EXPECT_TRUE(waitKey(kV, "press", control));
    EXPECT_TRUE(waitKey(kV, "release", control));
    EXPECT_TRUE(waitKey(kControl, "release", control));
    EXPECT_FALSE(m_window->FileWindow->isVisible()) << "the file window worked unseen";
}

TEST_F(SessionFilesE2eTest, CtrlCFetchesTheFilesTheHostsProgramCopied)
{
    const std::string bytes = testsupport::PseudoRandomBytes(200 * 1024);
    const std::string report = write(fs::path(m_host.home()) / "Pulpit" / "raport.bin", bytes);
    const std::string note = write(fs::path(m_host.home()) / "notatka.txt", "notatka hosta");
    openSession();
    if (HasFatalFailure())
        return;

    QTest::keyPress(viewport(), Qt::Key_Control);
    QTest::keyClick(viewport(), Qt::Key_C, Qt::ControlModifier);
    QTest::keyRelease(viewport(), Qt::Key_Control);
    // The host's program copies once the host has the C, while the view's wait is held.
    ASSERT_TRUE(waitKey(kC, "press"));
    ASSERT_TRUE(testing::WaitUntil([&] { return m_clock.Holding(); }, 30s));
    ASSERT_TRUE(hostCopies({report, note}));
    m_clock.LetGo();
    ASSERT_TRUE(statusReads("Pliki skopiowane. Wklej je u siebie przez Ctrl+V."))
        << status().toStdString();

    const std::vector<std::string> named = appClipboard();
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(nameOf(named[0]), "raport.bin");
    EXPECT_EQ(nameOf(named[1]), "notatka.txt");
    const fs::path cache = fs::path(named[0]).parent_path();
    EXPECT_EQ(cache.parent_path(), fs::path(files::TransferCacheRoot().toStdString()));
    EXPECT_EQ(fs::path(named[1]).parent_path(), cache);
    EXPECT_TRUE(testing::ReadFile(named[0]) == bytes);
    EXPECT_EQ(testing::ReadFile(named[1]), "notatka hosta");
}

// An X drag from another program cannot be driven here: the drop reaches the Viewport as the
// QDropEvent Qt makes of one.
TEST_F(SessionFilesE2eTest, TwoFilesDroppedOnTheViewArrive)
{
    const fs::path dropped = m_folder.sub("dropped");
    const std::string a = write(dropped / "a.txt", "plik a");
    const std::string b = write(dropped / "b.txt", "plik b");
    openSession();
    if (HasFatalFailure())
        return;
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(a)),
        QUrl::fromLocalFile(QString::fromStdString(b))});
    const QPointF at = QPointF(viewport()->rect().center());
    QDragEnterEvent enter(
        at.toPoint(), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(statusReads("Pliki gotowe w schowku zdalnego komputera."))
        << status().toStdString();
    const std::vector<std::string> named = hostClipboard();
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(testing::ReadFile(named[0]), "plik a");
    EXPECT_EQ(testing::ReadFile(named[1]), "plik b");
    EXPECT_TRUE(waitKey(kV, "press"));
}

} // namespace
} // namespace desktop
