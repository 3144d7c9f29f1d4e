/*
 * Checks that the failure box is an ownerless critical box with the agent title, the failure text
 * and an Ok button, and that a click on Ok ends its modal run. The test makes its own offscreen
 * QApplication and schedules the click from a zero-delay timer. That timer can only fire inside
 * exec's event loop, so the click reaches a box that is already showing. A screenshot is saved
 * only when a folder is given in the environment.
 */
#include "cmd/agent-ui/launcher_box.h"

#include "internal/winagent/owner_ui.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>
#include <QTimer>

namespace agentui {
namespace {

TEST(LauncherBox, CriticalWithoutOwnerAndClosedByTheUser)
{
    // Must be set before the QApplication is constructed, because the platform is chosen at that
    // point.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "launcher_box_test";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);

    auto box = makeFailureBox();
    EXPECT_EQ(box->parent(), nullptr);
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->windowTitle(), "Tovrin Agent");
    EXPECT_EQ(box->text(),
        QString::fromUtf8("Nie można otworzyć panelu agenta. Sprawdź, czy usługa TovrinAgent jest "
                          "zainstalowana i działa."));
    QAbstractButton *ok = box->button(QMessageBox::Ok);
    ASSERT_NE(ok, nullptr);

    // The user closes the box while it runs modally, as the launcher runs it.
    QTimer::singleShot(0, [&] {
        // A non-null grab shows that the box could be painted while shown.
        const QPixmap picture = box->grab();
        EXPECT_FALSE(picture.isNull());
        const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            EXPECT_TRUE(picture.save(folder + "/tovrin-ui-failure.png"));
        }
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    // Blocks until the timer's click closes the box. clickedButton then tells which button ended
    // it.
    box->exec();
    EXPECT_EQ(box->clickedButton(), ok);
}

} // namespace
} // namespace agentui
