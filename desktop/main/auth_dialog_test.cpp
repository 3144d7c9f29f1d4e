// The sign-in dialog as the main window shows it, through the dialogs' common frame: whatever it
// comes to show (another mode, an error line, a running submit), it grows or shrinks to hold it
// at its fixed width and stays centred on its owner.

#include "desktop/main/auth_dialog.h"

#include "desktop/look/dialogs.h"
#include "desktop/look/look_test_support.h"
#include "desktop/shell/completion.h"
#include "desktop/shell/core_exception.h"
#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include <functional>
#include <memory>

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Each test gets a shown 900×700 main window at (60, 40) as the dialog's owner, under the light
// look; SetUp fails the test if that window is never exposed.
class AuthDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testing::StartLightLook();
        m_owner.resize(900, 700);
        m_owner.move(60, 40);
        m_owner.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_owner));
    }
    void TearDown() override { testing::EndLook(); }

    // The core's answer waits for the test; then it refuses the name and password.
    AuthDialog::Submit refusingSubmit()
    {
        // Each call copies the shared pointer before awaiting, so the completion stays alive for
        // the coroutine whatever happens to the fixture's member. Once the test completes the
        // gate, the answer is a core failure with code INVALID_CREDENTIALS.
        return [this](const AuthInput &) -> QCoro::Task<Outcome<base::json::Value>> {
            auto gate = m_gate;
            co_await *gate;
            co_return Fail(Failure::FromCore(CoreException("INVALID_CREDENTIALS", "login")));
        };
    }

    testing::PrivateHome m_home;
    QMainWindow m_owner;
    // One gate serves the whole test; a step completes it to let the pending submit answer.
    std::shared_ptr<Completion<bool>> m_gate = std::make_shared<Completion<bool>>();
};

// What the dialog does not hold as it should: a text box off its size hint's height, a shown
// widget lower than its hint or not inside its parent, the dialog off its owner's centre.
QStringList misfits(QDialog &dialog, QWidget &owner)
{
    QStringList out;
    for (QWidget *child : dialog.findChildren<QWidget *>()) {
        // Top-level children and widgets hidden from the dialog, such as the groups SetMode hides,
        // are skipped.
        if (child->isWindow() || !child->isVisibleTo(&dialog))
            continue;
        // Word-wrapped labels such as the error line report a height for width, so their hint is
        // taken at their current width rather than from sizeHint.
        const int hint = child->hasHeightForWidth() ? child->heightForWidth(child->width())
                                                    : child->sizeHint().height();
        const QRect at(child->mapTo(&dialog, QPoint(0, 0)), child->size());
        const bool box = qobject_cast<QLineEdit *>(child) != nullptr;
        // Example: a label 22 high against a hint of 18 passes, but a line edit at that height, or
        // any widget 14 high against 18, is reported.
        if ((box && child->height() != hint) || child->height() < hint
            || !child->parentWidget()->rect().contains(child->geometry())) {
            out << QStringLiteral("%1 %2: %3 high (hint %4) at y %5 in %6")
                       .arg(
                           QString::fromUtf8(child->metaObject()->className()), child->objectName())
                       .arg(child->height())
                       .arg(hint)
                       .arg(at.y())
                       .arg(dialog.height());
        }
    }
    const QRect frame = dialog.frameGeometry();
    const QRect under = owner.frameGeometry();
    // Frame centres are compared, so window decorations count; one pixel either way is tolerated,
    // e.g. an offset of (1, -1) passes and (2, 0) is reported.
    const QPoint off = frame.center() - under.center();
    if (std::abs(off.x()) > 1 || std::abs(off.y()) > 1) {
        out << QStringLiteral("off its owner's centre by %1, %2: at %3, %4 over %5, %6")
                   .arg(off.x())
                   .arg(off.y())
                   .arg(frame.x())
                   .arg(frame.y())
                   .arg(under.x())
                   .arg(under.y());
    }
    return out;
}

// Looks a descendant up by the object names the dialog sets, such as AuthSubmit or Username.
template<class T>
T *child(QDialog &dialog, const char *name)
{
    return dialog.findChild<T *>(QString::fromUtf8(name));
}

void click(QDialog &dialog, const char *button)
{
    QTest::mouseClick(child<QPushButton>(dialog, button), Qt::LeftButton);
}

// Tabs are not widgets of their own, so the click lands on the centre of the tab's rectangle
// inside the bar.
void clickTab(QDialog &dialog, int index)
{
    auto *tabs = child<QTabBar>(dialog, "AuthTabs");
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(index).center());
}

// Clicks the box to focus it, clears it and then types key by key, so the text arrives through key
// events as a user's would.
void type(QDialog &dialog, const char *box, const QString &text)
{
    auto *edit = child<QLineEdit>(dialog, box);
    QTest::mouseClick(edit, Qt::LeftButton);
    edit->clear();
    QTest::keyClicks(edit, text);
}

TEST_F(AuthDialogTest, ItsHeightFollowsWhatItShowsInEveryMode)
{
    auto *dialog = new AuthDialog(&m_owner, refusingSubmit());
    // The returned task is kept so the closing Escape can be checked to finish it with Rejected.
    auto shown = Dialogs::ShowAsync(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    // The width before any step; every step must leave it unchanged because the dialog's width is
    // fixed.
    const int width = dialog->width();

    struct Step
    {
        const char *name;
        std::function<void(AuthDialog &)> act;
        int mode;
        const char *error; // the error line's text, "" when it is hidden
        bool busy = false;
    };
    // Steps run in order and each builds on the state the previous one left; e.g. the refusal step
    // only opens the gate that the Return press's submit is already waiting on.
    const Step steps[] = {
        {"sign in", [](AuthDialog &) {}, 0, ""},
        {"sign in with nothing typed", [](AuthDialog &d) { click(d, "AuthSubmit"); }, 0,
            "Wypełnij nazwę i hasło."},
        {"sign in while the core is asked",
            [](AuthDialog &d) {
                type(d, "Username", QStringLiteral("demo"));
                type(d, "Password", QStringLiteral("zle-haslo"));
                // Return on the box triggers the default submit button, starting a submit that
                // waits on the gate, so the dialog stays busy.
                QTest::keyClick(child<QLineEdit>(d, "Password"), Qt::Key_Return);
            },
            0, "", true},
        {"sign in refused by the core",
            [this](AuthDialog &d) {
                // Opening the gate lets the refusing submit finish; the dialog then leaves busy
                // mode and shows the core failure's message.
                m_gate->Complete(true);
                testing::WaitUntil([&] { return !d.Busy(); });
            },
            0, "Sprawdź nazwę konta i hasło."},
        {"register", [](AuthDialog &d) { clickTab(d, 1); }, 1, ""},
        {"register with passwords that differ",
            [](AuthDialog &d) {
                type(d, "Username", QStringLiteral("ewa"));
                type(d, "Password", QStringLiteral("haslo-123"));
                // Both passwords have 9 characters, inside the allowed range, so only the match
                // check fails.
                type(d, "ConfirmPassword", QStringLiteral("haslo-124"));
                click(d, "AuthSubmit");
            },
            1, "Hasła muszą być takie same i mieć 8–128 znaków."},
        {"change password",
            [](AuthDialog &d) {
                clickTab(d, 0);
                // Mode changes clear the password boxes but keep the username, so the next empty
                // submit fails on the empty password.
                click(d, "AuthReset");
            },
            2, ""},
        {"change password with nothing typed", [](AuthDialog &d) { click(d, "AuthSubmit"); }, 2,
            "Wypełnij nazwę i hasło."},
        {"back to sign in", [](AuthDialog &d) { click(d, "AuthBack"); }, 0, ""},
    };
    // SCOPED_TRACE tags every failure in this iteration with the step's name.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.act(*dialog);
        EXPECT_EQ(dialog->Mode(), step.mode);
        EXPECT_EQ(dialog->Busy(), step.busy);
        auto *error = child<QLabel>(*dialog, "AuthError");
        EXPECT_EQ(error->isVisible() ? error->text() : QString(), QString::fromUtf8(step.error));
        // The frame fits the dialog once the layout's request comes through.
        testing::WaitUntil([&] { return misfits(*dialog, m_owner).isEmpty(); }, 2s);
        EXPECT_EQ(misfits(*dialog, m_owner).join(QStringLiteral("; ")).toStdString(), "");
        EXPECT_EQ(dialog->width(), width);
    }
    // Nothing is busy by now, so Escape rejects and ends ShowAsync with QDialog::Rejected.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_EQ(testing::Await(std::move(shown)), int(QDialog::Rejected));
}

} // namespace
} // namespace desktop
