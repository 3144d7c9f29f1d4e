// The connection information dialog on a whole session: the rates it shows come from the
// counters the client engine reports while the host's picture streams.

#include "desktop/session/remote_window.h"
#include "desktop/session/session_e2e.h"
#include "desktop/session/session_widgets.h"
#include "desktop/session/traffic_chart.h"
#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Runs on a connected session with a real engine. The application look is applied only when the
// base set-up did not fail fatally, so a broken session stops before any widget is touched.
class SessionInformationE2eTest : public testing::SessionE2eTest
{
protected:
    void SetUp() override
    {
        SessionE2eTest::SetUp();
        if (!HasFatalFailure())
            useApplicationLook();
    }
    // Scans the top-level widgets for a visible one named SessionInformationDialog and returns
    // null when there is none, so tests can poll for the dialog appearing or going away.
    static QDialog *informationDialog()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("SessionInformationDialog") && w->isVisible())
                return static_cast<QDialog *>(w);
        }
        return nullptr;
    }
};

// Pixels of the chart in the download series' blue.
int bluePixels(const QImage &image)
{
    // Each channel may differ by up to 40 from 0x00, 0x76 and 0xC8, so antialiased edge pixels
    // close to that colour also count.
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

TEST_F(SessionInformationE2eTest, TheDialogShowsLiveRatesFromTheEnginesCounters)
{
    connectWindow();
    // connectWindow reports its failures with fatal assertions that only leave the helper, so the
    // test checks and returns here itself.
    if (HasFatalFailure())
        return;
    // A non-empty remote frame size shows the host's picture has arrived before the rate samples
    // are awaited.
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_window->RemoteFrameSize().isEmpty(); }, 30s));
    // The engine reports its counters twice a second; two of them make a rate.
    ASSERT_TRUE(
        testing::WaitUntil([&] { return m_window->Transfer().Samples()->size() >= 2; }, 30s));
    // The shell is sized and brought to the front so the button is visible and the simulated click
    // reaches it.
    SessionShell *shell = m_window->HostWindow();
    shell->resize(1000, 760);
    shell->Foreground();
    ASSERT_TRUE(testing::WaitUntil([&] { return shell->isActiveWindow(); }));

    auto *button = m_window->findChild<QPushButton *>(QStringLiteral("SessionInfoButton"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return informationDialog() != nullptr; }));
    QDialog *dialog = informationDialog();
    auto *text = dialog->findChild<QLabel *>(QStringLiteral("SessionInformation"));
    auto *chart
        = dialog->findChild<ConnectionTrafficChart *>(QStringLiteral("SessionTrafficChart"));
    ASSERT_TRUE(text && chart);
    // The text's lines are joined with CR LF, so the separators on both sides match a whole line.
    EXPECT_TRUE(text->text().contains(QStringLiteral("\r\nStan połączenia: Połączono\r\n")))
        << text->text().toStdString();
    EXPECT_TRUE(text->text().contains(QStringLiteral("\r\nTrasa: P2P\r\n")));
    EXPECT_TRUE(text->text().contains(QStringLiteral("i420")));

    // Live: every counter event moves the totals, the rates and the chart while it is open.
    const std::size_t before = m_window->Transfer().Samples()->size();
    const std::int64_t received = m_window->Transfer().ReceivedBytes();
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            // Requiring more than before + 1 asks for at least two new samples, and a larger
            // received total shows bytes kept flowing while the dialog was open.
            return m_window->Transfer().Samples()->size() > before + 1
                && m_window->Transfer().ReceivedBytes() > received;
        },
        20s));
    EXPECT_GT(m_window->Transfer().DownloadRate(), 0) << "the host's picture streams";
    // The dialog copies the window's text on its own refresh, so equality is polled rather than
    // checked at once.
    EXPECT_TRUE(
        testing::WaitUntil([&] { return text->text() == m_window->SessionInformationText(); }, 5s));
    EXPECT_TRUE(text->text().contains(m_window->Transfer().RateLine()));
    EXPECT_EQ(chart->Samples(), m_window->Transfer().Samples());
    QApplication::processEvents();
    EXPECT_GT(bluePixels(chart->grab().toImage()), 50) << "the download series is drawn";

    // A screenshot is saved only when the environment names a folder.
    const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        EXPECT_TRUE(dialog->grab().save(folder + QStringLiteral("/session-information.png")));
    }

    // The QPointer turns null once the dialog is destroyed, so the wait proves that Done both
    // closes and deletes it.
    QPointer<QDialog> guard(dialog);
    QTest::mouseClick(
        dialog->findChild<QPushButton *>(QStringLiteral("SessionInformationDone")), Qt::LeftButton);
    EXPECT_TRUE(testing::WaitUntil([&] { return !guard; }));
}

} // namespace
} // namespace desktop
