// The connection information dialog on a whole session, as a user reaches it: the application
// signed in to an account that has the host among its computers opens the session from the main
// window, which supplies the computer's readings its agent reported. The rates come from the
// counters the client engine reports while the host's picture streams.

#include "desktop/look/computer_information_view.h"
#include "desktop/main/main_window.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_e2e.h"
#include "desktop/session/session_widgets.h"
#include "desktop/session/traffic_chart.h"
#include "desktop/shell/format_bytes.h"
#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

namespace desktop {
namespace {

using namespace std::chrono_literals;

constexpr char kHostName[] = "Stacja robocza";

class SessionInformationE2eTest : public testing::SessionE2eTest
{
protected:
    void SetUp() override
    {
        SessionE2eTest::SetUp();
        if (HasFatalFailure())
            return;
        useApplicationLook();
        // Only the user's click installs an offered update.
        DesktopPreferences::Current().UpdatePolicyVersion = 1;
        DesktopPreferences::Current().AutomaticUpdates = false;
    }
    void TearDown() override
    {
        if (m_main) {
            if (m_session)
                m_session->EndSession();
            EXPECT_TRUE(testing::Await(m_main->QuitAsync(false)));
            m_main.reset();
        }
        SessionE2eTest::TearDown();
    }
    static QDialog *informationDialog()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("SessionInformationDialog") && w->isVisible())
                return static_cast<QDialog *>(w);
        }
        return nullptr;
    }
    // The host's readings as the server holds them, once its agent has reported.
    Value hostReadings() const
    {
        for (const Value &device : m_server.state().value("devices", Value::array())) {
            if (device.value("id", std::string()) == m_host.deviceId())
                return device.value("metrics", Value());
        }
        return Value();
    }
    // The host saved among the account's computers with its password, as the add form saves it;
    // then the application starts on the same home, signed in, and opens the session from the
    // computers page once it holds the readings.
    void openFromTheMainWindow()
    {
        auto saved = testing::Await(m_bridge->CallAsync("contact-save",
            Value {{"name", kHostName}, {"device", m_host.deviceId()},
                {"password", m_host.password()}, {"remember", true}}));
        ASSERT_TRUE(saved.has_value()) << saved.error().Message();
        // One core on the home at a time: the application's takes over.
        testing::AwaitVoid(m_bridge->DisposeAsync());
        m_bridge.reset();

        MainWindow::Options options;
        options.server = m_server.origin();
        options.bridge.baseDir = m_base.path().toStdString();
        m_main = std::make_unique<MainWindow>(options);
        m_main->resize(1100, 760);
        m_main->ShowForUser();
        ASSERT_TRUE(testing::WaitUntil([&] { return m_main->Polling(); }, 30s));
        ASSERT_TRUE(m_main->SignedIn()) << "the account is restored";
        ASSERT_TRUE(testing::WaitUntil([&] { return hostReadings().is_object(); }, 30s))
            << "the host's agent reports its readings on connecting";
        QTest::mouseClick(m_main->ComputersNav, Qt::LeftButton);
        ASSERT_TRUE(testing::WaitUntil(
            [&] {
                testing::AwaitVoid(m_main->PollAsync());
                return m_main->DeviceMetrics().contains(m_host.deviceId());
            },
            30s));

        testing::AwaitVoid(m_main->ConnectAsync(m_host.deviceId(), std::string(),
            QString::fromUtf8(kHostName), QStringLiteral("desktop")));
        for (const auto &[connection, open] : m_main->SessionWindows())
            m_session = open;
        ASSERT_NE(m_session, nullptr) << m_main->NoticeText->text().toStdString();
        ASSERT_TRUE(testing::WaitUntil([&] { return m_session->Connected(); }, 30s));
    }

    std::unique_ptr<MainWindow> m_main;
    QPointer<RemoteWindow> m_session;
};

// Pixels of the chart in the download series' blue.
int bluePixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += std::abs(c.red() - 0x00) < 40 && std::abs(c.green() - 0x76) < 40
                    && std::abs(c.blue() - 0xC8) < 40
                ? 1
                : 0;
        }
    }
    return n;
}

TEST_F(SessionInformationE2eTest, TheDialogShowsTheComputerAndLiveRatesFromTheEnginesCounters)
{
    openFromTheMainWindow();
    if (HasFatalFailure())
        return;
    RemoteWindow *session = m_session;
    ASSERT_TRUE(testing::WaitUntil([&] { return !session->RemoteFrameSize().isEmpty(); }, 30s));
    // The engine reports its counters twice a second; two of them make a rate.
    ASSERT_TRUE(
        testing::WaitUntil([&] { return session->Transfer().Samples()->size() >= 2; }, 30s));
    // The dialog may be as tall as the screen (its owner's height less 70): the picture shows
    // every line.
    SessionShell *shell = session->HostWindow();
    shell->resize(1000, shell->screen()->geometry().height() + 70);
    shell->Foreground();
    ASSERT_TRUE(testing::WaitUntil([&] { return shell->isActiveWindow(); }));

    auto *button = session->findChild<QPushButton *>(QStringLiteral("SessionInfoButton"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return informationDialog() != nullptr; }));
    QDialog *dialog = informationDialog();
    auto *text = dialog->findChild<QLabel *>(QStringLiteral("SessionInformation"));
    auto *chart
        = dialog->findChild<ConnectionTrafficChart *>(QStringLiteral("SessionTrafficChart"));
    auto *computer = dialog->findChild<ComputerInformationView *>(
        QStringLiteral("SessionComputerInformation"));
    ASSERT_TRUE(text && chart && computer);
    EXPECT_TRUE(text->text().contains(QStringLiteral("\r\nStan połączenia: Połączono\r\n")))
        << text->text().toStdString();
    EXPECT_TRUE(text->text().contains(QStringLiteral("\r\nTrasa: P2P\r\n")));
    EXPECT_TRUE(text->text().contains(QStringLiteral("i420")));
    // No engine of the testbed reports the encryption it negotiated.
    EXPECT_TRUE(text->text().contains(QString::fromUtf8("Oczekiwanie na dane szyfrowania")));

    // The computer as its agent reported it, through the main window's store.
    const Value readings = hostReadings();
    const QString system = QString::fromStdString(
        readings.value("os", std::string()) + " " + readings.value("os_version", std::string()))
                               .trimmed();
    const std::int64_t memory = readings.value("memory_total", std::int64_t(0));
    ASSERT_FALSE(system.isEmpty());
    ASSERT_GT(memory, 0);
    EXPECT_TRUE(text->text().startsWith(QString::fromUtf8(kHostName) + QString::fromUtf8(" · ")
        + QString::fromStdString(m_host.deviceId()).left(4) + QLatin1Char(' ')))
        << text->text().toStdString();
    EXPECT_TRUE(text->text().contains(QStringLiteral("\r\n") + system + QStringLiteral("\r\n")));
    EXPECT_TRUE(text->text().contains(QStringLiteral("\r\nRAM: ") + FormatBytes(memory)));
    EXPECT_TRUE(computer->Summary()->text().startsWith(system + QStringLiteral("\r\n")))
        << computer->Summary()->text().toStdString();
    EXPECT_TRUE(computer->State()->text().startsWith(QString::fromUtf8("Ostatni stan: ")))
        << computer->State()->text().toStdString();

    // Live: every counter event moves the totals, the rates and the chart while it is open.
    const std::size_t before = session->Transfer().Samples()->size();
    const std::int64_t received = session->Transfer().ReceivedBytes();
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            return session->Transfer().Samples()->size() > before + 1
                && session->Transfer().ReceivedBytes() > received;
        },
        20s));
    EXPECT_GT(session->Transfer().DownloadRate(), 0) << "the host's picture streams";
    EXPECT_TRUE(
        testing::WaitUntil([&] { return text->text() == session->SessionInformationText(); }, 5s));
    EXPECT_TRUE(text->text().contains(session->Transfer().RateLine()));
    EXPECT_EQ(chart->Samples(), session->Transfer().Samples());
    QApplication::processEvents();
    EXPECT_GT(bluePixels(chart->grab().toImage()), 50) << "the download series is drawn";

    // The agent lists every installed program, hundreds of lines: the user closes the list with
    // a click on its header, and then the whole dialog is in sight down to its button.
    auto *programs = computer->findChild<Expander *>(QStringLiteral("InstalledApplications"));
    ASSERT_NE(programs, nullptr);
    EXPECT_FALSE(computer->Applications()->findChildren<QLabel *>().isEmpty());
    QTest::mouseClick(programs->Header(), Qt::LeftButton);
    EXPECT_FALSE(programs->IsExpanded());
    auto *scroll = dialog->findChild<QScrollArea *>(QStringLiteral("SessionInformationScroll"));
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(testing::WaitUntil([&] { return scroll->verticalScrollBar()->maximum() == 0; }))
        << scroll->verticalScrollBar()->maximum();
    auto *done = dialog->findChild<QPushButton *>(QStringLiteral("SessionInformationDone"));
    EXPECT_LE(done->mapTo(dialog, QPoint(0, done->height())).y(), dialog->height());

    const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        EXPECT_TRUE(dialog->grab().save(folder + QStringLiteral("/session-information.png")));
    }

    QPointer<QDialog> guard(dialog);
    QTest::mouseClick(done, Qt::LeftButton);
    EXPECT_TRUE(testing::WaitUntil([&] { return !guard; }));
}

} // namespace
} // namespace desktop
