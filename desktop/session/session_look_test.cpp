// The session window and its dialogs in the application's look: what the style draws by itself
// follows the theme as the rest does.

#include "desktop/look/appearance.h"
#include "desktop/look/look_test_support.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_view_fixture.h"
#include "desktop/testing/look_measures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <string>

namespace desktop {
namespace {

using Value = base::json::Value;

class SessionLookTest : public testing::SessionViewTest
{
protected:
    void SetUp() override
    {
        SessionViewTest::SetUp();
        testing::UseLightLook();
    }
    void TearDown() override
    {
        SessionViewTest::TearDown();
        Appearance::ResetForTesting();
    }
    // The dialog a toolbar button opens, once shown.
    QDialog *open(const char *button, const char *dialog)
    {
        QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton);
        QDialog *shown = nullptr;
        testing::WaitUntil([&] {
            shown = m_view->HostWindow()->findChild<QDialog *>(QString::fromLatin1(dialog));
            return shown && shown->isVisible();
        });
        return shown;
    }
    static void close(QDialog *dialog)
    {
        QPointer<QDialog> guard(dialog);
        dialog->reject();
        testing::WaitUntil([&] { return !guard || !guard->isVisible(); });
    }
    // A computer with forty programs: the information scrolls.
    static Value metrics()
    {
        Value apps = Value::array();
        for (int i = 0; i < 40; ++i)
            apps.push_back(Value {{"name", "Program " + std::to_string(i)}, {"version", "1.0"}});
        return Value {{"os", "Windows 11"}, {"cpu", 20}, {"applications", apps}};
    }
};

// The texts stand out from what is behind them and the style's own parts are dark in the dark
// theme, the combo boxes keep their rounded right side: the window, its settings and its
// information, in either theme from the start and after a switch from light to dark with the
// settings open.
TEST_F(SessionLookTest, TheStyleDrawsInTheThemesColours)
{
    for (const testing::ThemeCase &c : testing::ThemeCases()) {
        const std::string name = c.Name();
        SCOPED_TRACE(name);
        c.Start();
        m_view = newView(services(), QStringLiteral("Biuro"));
        m_view->ActiveOverride = [] { return true; };
        m_view->MetricsProvider = []() -> std::optional<Value> { return metrics(); };
        showView();
        connect();
        // A host that can lock the pointer: its box is enabled.
        m_view->Receive(engine(Value {{"type", "skillBridgeResponse"},
            {"data",
                Value {{"protocol", "tn-pointer-v1"}, {"type", "ready"}, {"supported", true}}
                    .dump()}}));
        QWidget *viewport = find("Viewport");
        // Texts over the remote picture are the picture's, not the theme's.
        const auto overPicture
            = [viewport](const QWidget *w) { return viewport && viewport->isAncestorOf(w); };

        QDialog *settings = open("SessionSettingsButton", "SessionSettingsDialog");
        ASSERT_NE(settings, nullptr);
        c.Switch();
        const bool dark = Appearance::Dark();
        auto look = testing::ExpectThemedLook(*settings, "settings, " + name, dark);
        EXPECT_GE(testing::CountOf(look.dropDowns, "QComboBox"), 2);
        EXPECT_GE(testing::CountOf(look.parts, "QCheckBox"), 1);
        EXPECT_EQ(testing::CountOf(look.parts, "QSlider"), 1);
        for (const char *box : {"QCheckBox#PointerLockBox", "QCheckBox#LiteralShortcutsBox"}) {
            for (const char *state : {" indicator checked", " indicator unchecked"})
                EXPECT_EQ(testing::CountOf(look.states, box + std::string(state)), 1) << box;
        }
        for (const char *part : {" groove", " handle", " ticks below"})
            EXPECT_EQ(testing::CountOf(look.states, "QSlider#QualitySlider" + std::string(part)), 1)
                << part;
        testing::ExpectThemedLook(*m_view->HostWindow(), "session, " + name, dark, overPicture);
        close(settings);

        QDialog *information = open("SessionInfoButton", "SessionInformationDialog");
        ASSERT_NE(information, nullptr);
        // Scrolled down to the programs.
        auto *scroll = information->findChild<QScrollArea *>();
        auto *header = information->findChild<QToolButton *>(QStringLiteral("ExpanderHeader"));
        ASSERT_TRUE(scroll && header);
        scroll->ensureWidgetVisible(header);
        QApplication::processEvents();
        look = testing::ExpectThemedLook(*information, "information, " + name, dark);
        EXPECT_EQ(testing::CountOf(look.parts, "QScrollBar"), 2) << "the information scrolls";
        EXPECT_EQ(testing::CountOf(look.parts, "QToolButton#ExpanderHeader"), 1);
        close(information);
        delete m_view.data();
        settle();
    }
}

} // namespace
} // namespace desktop
