// The shared questions answered by keys, buttons and closing, and the copy confirmation on an
// injected clock and clipboard.

#include "desktop/look/appearance.h"
#include "desktop/look/copy_feedback.h"
#include "desktop/look/dialogs.h"
#include "desktop/look/look_test_support.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <variant>

namespace desktop {
namespace {

// Each test gets a light look, a testing::PrivateHome and a shown 800 x 600 main window that owns
// the dialogs. The look is ended after every test.
class DialogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testing::StartLightLook();
        m_owner.resize(800, 600);
        m_owner.show();
        // ConfigureModal reads the owner window's flags and full-screen state, and ShowAsync
        // centres on its frame geometry, so the owner is exposed first.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_owner));
    }
    void TearDown() override { testing::EndLook(); }

    // Polls until a visible dialog child of the owner appears and returns the last one found.
    // Dialogs from earlier loop cases may still exist until deleteLater runs, so only visible ones
    // count. It returns nullptr if the wait ends without one, and ASSERT_NE catches that.
    QDialog *openDialog()
    {
        QDialog *found = nullptr;
        testing::WaitUntil([&] {
            for (QDialog *d : m_owner.findChildren<QDialog *>()) {
                if (d->isVisible())
                    found = d;
            }
            return found != nullptr;
        });
        return found;
    }
    // Matches the displayed text exactly, so English runs must ask for the translated label.
    // Returns nullptr when no button carries it.
    static QPushButton *button(QDialog *dialog, const QString &text)
    {
        for (QPushButton *b : dialog->findChildren<QPushButton *>()) {
            if (b->text() == text)
                return b;
        }
        return nullptr;
    }
    // The expected lists follow the order in which addButtons created the buttons, left to right.
    static QStringList buttonTexts(QDialog *dialog)
    {
        QStringList texts;
        for (QPushButton *b : dialog->findChildren<QPushButton *>())
            texts << b->text();
        return texts;
    }

    testing::PrivateHome m_home;
    QMainWindow m_owner;
};

// How a dialog is ended.
enum class End { Enter, Escape, Close, Button };

struct Way
{
    End end;
    const char *button = nullptr;
};

// Enter and Escape go as key clicks to the dialog itself, Close as a close request, and Button as
// a mouse click on each button with that text.
void finish(QDialog *dialog, const Way &way)
{
    switch (way.end) {
    case End::Enter:
        QTest::keyClick(dialog, Qt::Key_Return);
        break;
    case End::Escape:
        QTest::keyClick(dialog, Qt::Key_Escape);
        break;
    case End::Close:
        dialog->close();
        break;
    case End::Button:
        for (QPushButton *b : dialog->findChildren<QPushButton *>()) {
            if (b->text() == QString::fromUtf8(way.button))
                QTest::mouseClick(b, Qt::LeftButton);
        }
        break;
    }
}

TEST_F(DialogsTest, ConfirmAnswers)
{
    // Enter picks "Tak" because it is the only default button and no button is auto-default.
    // Escape and closing reject, giving result code 0, which ConfirmAsync reads as false.
    const std::pair<Way, bool> cases[] = {
        {{End::Enter}, true},
        {{End::Escape}, false},
        {{End::Close}, false},
        {{End::Button, "Tak"}, true},
        {{End::Button, "Nie"}, false},
    };
    for (const auto &[way, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(way.end));
        auto task = Dialogs::ConfirmAsync(&m_owner, "Usunąć grupę?");
        QDialog *dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Halcyra Remote");
        EXPECT_EQ(dialog->width(), 440);
        EXPECT_EQ(buttonTexts(dialog), (QStringList {"Nie", "Tak"}));
        EXPECT_TRUE(dialog->isModal());
        finish(dialog, way);
        EXPECT_EQ(testing::Await(std::move(task)), expected);
    }
}

TEST_F(DialogsTest, InputAnswers)
{
    // The expected text keeps its spaces: InputAsync returns the line edit's text untrimmed, read
    // on `accepted` before the dialog is deleted.
    const std::pair<Way, std::optional<QString>> cases[] = {
        {{End::Enter}, QString("  nowa nazwa ")},
        {{End::Escape}, std::nullopt},
        {{End::Close}, std::nullopt},
        {{End::Button, "Zapisz"}, QString("  nowa nazwa ")},
        {{End::Button, "Anuluj"}, std::nullopt},
    };
    for (const auto &[way, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(way.end));
        auto task = Dialogs::InputAsync(&m_owner, "Zmień nazwę", "stara");
        QDialog *dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->width(), 420);
        auto *box = dialog->findChild<QLineEdit *>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "stara");
        box->setFocus();
        // Replaces the initial "stara", so every accepting case must report the new text, never
        // the initial one.
        box->setText("  nowa nazwa ");
        finish(dialog, way);
        EXPECT_EQ(testing::Await(std::move(task)), expected);
    }
}

TEST_F(DialogsTest, OverwriteAnswers)
{
    // Enter answers "no" because "Nie" is OverwriteAsync's default button, although "Tak" carries
    // the primary style.
    const std::pair<Way, const char *> cases[] = {
        {{End::Enter}, "no"},
        {{End::Escape}, "cancel"},
        {{End::Close}, "cancel"},
        {{End::Button, "Tak"}, "yes"},
        {{End::Button, "Nie"}, "no"},
        {{End::Button, "Tak, wszystkie"}, "all"},
        {{End::Button, "Anuluj"}, "cancel"},
    };
    for (const auto &[way, expected] : cases) {
        SCOPED_TRACE(expected);
        auto task = Dialogs::OverwriteAsync(&m_owner, "raport.pdf");
        QDialog *dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->width(), 540);
        // Enter answers the default button even when another one has the focus.
        button(dialog, "Tak")->setFocus();
        finish(dialog, way);
        EXPECT_EQ(testing::Await(std::move(task)), QString(expected));
    }
}

// A question goes unanswered with its owner window (a session window deleted when its session
// ends): it answers as closed, and what waits on it goes on.
TEST_F(DialogsTest, AQuestionDeletedWithItsOwnerAnswersAsClosed)
{
    using Ask = QCoro::Task<QString> (*)(QWidget * owner);
    // Each case wraps one question in a coroutine that turns its answer into text, so the three
    // result types fit one table.
    const std::pair<Ask, const char *> cases[] = {
        {[](QWidget *owner) -> QCoro::Task<QString> {
             co_return co_await Dialogs::ConfirmAsync(owner, "Usunąć grupę?") ? "yes" : "no";
         },
            "no"},
        {[](QWidget *owner) -> QCoro::Task<QString> {
             auto text = co_await Dialogs::InputAsync(owner, "Zmień nazwę", "stara");
             co_return text ? *text : QString("none");
         },
            "none"},
        {[](QWidget *owner) -> QCoro::Task<QString> {
             co_return co_await Dialogs::OverwriteAsync(owner, "raport.pdf");
         },
            "cancel"},
    };
    for (const auto &[ask, expected] : cases) {
        SCOPED_TRACE(expected);
        // A separate top-level widget on the heap, so it can be deleted while the dialog is open.
        // Modal parents the dialog to owner->window(), which is this widget.
        auto *owner = new QWidget;
        owner->resize(600, 400);
        owner->show();
        auto answer = ask(owner);
        QPointer<QDialog> dialog;
        ASSERT_TRUE(testing::WaitUntil([&] {
            dialog = owner->findChild<QDialog *>();
            return dialog && dialog->isVisible();
        }));
        // Deleting the owner deletes the dialog as its child without `finished`. ResultAsync's
        // `destroyed` connection then completes with QDialog::Rejected, which each question maps
        // to its negative answer.
        delete owner;
        EXPECT_TRUE(dialog.isNull());
        EXPECT_EQ(testing::Await(std::move(answer)), QString(expected));
    }
}

TEST_F(DialogsTest, EnglishButtonsAroundThePolishQuestion)
{
    // The title and button texts go through UiText::Get and t(), while OverwriteAsync builds the
    // question from a Polish literal.
    DesktopPreferences::Current().Language = "en";
    auto task = Dialogs::OverwriteAsync(&m_owner, "raport.pdf");
    QDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "File already exists");
    EXPECT_EQ(buttonTexts(dialog), (QStringList {"Yes", "No", "Yes to all", "Cancel"}));
    QStringList texts;
    for (QLabel *l : dialog->findChildren<QLabel *>())
        texts << l->text();
    EXPECT_TRUE(texts.contains("Nadpisać plik „raport.pdf”?"));
    // The overwrite dialog in both themes, for the README.
    if (!qEnvironmentVariableIsEmpty("HALCYRA_SCREENSHOT_DIR")) {
        EXPECT_TRUE(testing::SaveWindowPicture(*dialog, "dialog-overwrite-light"));
        // The dark look is selected and pending events are processed before the second picture is
        // taken of the same open dialog.
        Appearance::Select("dark");
        QApplication::processEvents();
        EXPECT_TRUE(testing::SaveWindowPicture(*dialog, "dialog-overwrite-dark"));
    }
    // Escape still answers "cancel" after any theme switch, and it closes the dialog before the
    // fixture ends.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_EQ(testing::Await(std::move(task)), QString("cancel"));
}

TEST_F(DialogsTest, TopMostOnlyOverTopMostOrFullScreen)
{
    struct Case
    {
        const char *name;
        bool topMost;
        bool fullScreen;
        bool expected;
    };
    const Case cases[] = {
        {"normal owner", false, false, false},
        {"top-most owner", true, false, true},
        {"full-screen owner", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget owner;
        owner.setWindowFlag(Qt::WindowStaysOnTopHint, c.topMost);
        if (c.fullScreen)
            owner.showFullScreen();
        else
            owner.show();
        // Never shown, so the unique_ptr deletes it. Declared after the owner, it is destroyed
        // first and leaves the owner's children.
        std::unique_ptr<QDialog> dialog(Dialogs::Modal(&owner, "T", 300));
        EXPECT_EQ(bool(dialog->windowFlags() & Qt::WindowStaysOnTopHint), c.expected);
        EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);
        // Equal minimum and maximum widths are what setFixedWidth leaves, so the user cannot
        // resize the dialog's width.
        EXPECT_EQ(dialog->minimumWidth(), dialog->maximumWidth());
    }
}

// A clipboard that completes at once, or fails.
class FakeClipboard : public CopyClipboard
{
public:
    // Always available, so every CopyAsync in these tests reaches SetTextAsync unless it stops
    // earlier.
    bool Available() const override { return true; }
    QCoro::Task<bool> SetTextAsync(QString text) override
    {
        if (fail)
            co_return false;
        texts.push_back(text);
        co_return true;
    }
    bool fail = false;
    std::vector<QString> texts;
};

// CopyFeedback gets the fake clipboard and clock before each test and nullptr after it. The
// button's own tool tip is what every finished feedback must restore.
class CopyFeedbackTest : public DialogsTest
{
protected:
    void SetUp() override
    {
        DialogsTest::SetUp();
        CopyFeedback::Configure(&m_clipboard, &m_clock);
        m_button = new QPushButton("Kopiuj", &m_owner);
        m_button->setToolTip("Kopiuj identyfikator");
        m_button->show();
    }
    void TearDown() override
    {
        CopyFeedback::Configure(nullptr, nullptr);
        DialogsTest::TearDown();
    }
    QString tipText() const
    {
        QLabel *tip = CopyFeedback::TipOf(m_button);
        return tip ? tip->text() : QString();
    }

    FakeClipboard m_clipboard;
    base::FakeClock m_clock;
    QPushButton *m_button = nullptr;
};

// The first copy is at 0 ms and the second at 500 ms. The first copy's 1800 ms end passes without
// clearing the tip, because the second copy now holds it. The tip goes at 2300 ms, 1800 ms after
// the second copy.
TEST_F(CopyFeedbackTest, TheLaterCopyOwnsTheTip)
{
    using namespace std::chrono_literals;
    auto first = CopyFeedback::CopyAsync(&m_owner, "123 456 789", m_button);
    EXPECT_EQ(tipText(), "Skopiowano");
    EXPECT_EQ(m_button->toolTip(), "Skopiowano");
    m_clock.advance(500ms);
    auto second = CopyFeedback::CopyAsync(&m_owner, "987", m_button);
    EXPECT_EQ(m_clipboard.texts, (std::vector<QString> {"123 456 789", "987"}));
    m_clock.advance(1300ms); // 1800 ms after the first copy
    EXPECT_TRUE(first.isReady());
    EXPECT_EQ(tipText(), "Skopiowano") << "the first copy leaves the tip to the second";
    EXPECT_EQ(m_button->toolTip(), "Skopiowano");
    m_clock.advance(499ms);
    EXPECT_EQ(tipText(), "Skopiowano");
    m_clock.advance(1ms);
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(tipText(), QString());
    EXPECT_EQ(m_button->toolTip(), "Kopiuj identyfikator");
}

// Clear at 300 ms ends the pending wait at once, with no sleeper left, and restores the tool tip.
// A later tool tip survives past the old 1800 ms mark because nothing still waits.
TEST_F(CopyFeedbackTest, ClearEndsTheFeedbackAtOnce)
{
    using namespace std::chrono_literals;
    auto copy = CopyFeedback::CopyAsync(&m_owner, "abc", m_button);
    m_clock.advance(300ms);
    CopyFeedback::Clear(&m_owner);
    EXPECT_TRUE(copy.isReady()) << "the feedback's wait ends with it";
    EXPECT_EQ(m_clock.sleeperCount(), 0u);
    EXPECT_EQ(tipText(), QString());
    EXPECT_EQ(m_button->toolTip(), "Kopiuj identyfikator");
    m_button->setToolTip("zmieniony");
    m_clock.advance(2000ms);
    EXPECT_EQ(tipText(), QString());
    EXPECT_EQ(m_button->toolTip(), "zmieniony") << "the pending feedback restores nothing";

    // The next copy shows its whole time.
    auto again = CopyFeedback::CopyAsync(&m_owner, "def", m_button);
    m_clock.advance(1799ms);
    EXPECT_EQ(tipText(), "Skopiowano");
    m_clock.advance(1ms);
    EXPECT_TRUE(again.isReady());
    EXPECT_EQ(tipText(), QString());
}

// An empty text copies nothing and finishes at once, and so does an owner with no platform window.
// A failing clipboard shows the English failure text for the usual 1800 ms and then restores the
// tool tip.
TEST_F(CopyFeedbackTest, NothingToDoOrAFailingClipboard)
{
    using namespace std::chrono_literals;
    auto empty = CopyFeedback::CopyAsync(&m_owner, QString(), m_button);
    EXPECT_TRUE(empty.isReady());
    EXPECT_TRUE(m_clipboard.texts.empty());
    EXPECT_EQ(tipText(), QString());
    QWidget hidden;
    auto offScreen = CopyFeedback::CopyAsync(&hidden, "abc", m_button);
    EXPECT_TRUE(offScreen.isReady()) << "no platform window";

    m_clipboard.fail = true;
    DesktopPreferences::Current().Language = "en";
    auto failed = CopyFeedback::CopyAsync(&m_owner, "abc", m_button);
    EXPECT_EQ(tipText(), "Could not copy.");
    m_clock.advance(1800ms);
    EXPECT_TRUE(failed.isReady());
    EXPECT_EQ(m_button->toolTip(), "Kopiuj identyfikator");
}

// Deleting the button ends the copy's wait and drops its sleeper. Clear afterwards must not touch
// the deleted button.
TEST_F(CopyFeedbackTest, TheRecordGoesWithItsButton)
{
    using namespace std::chrono_literals;
    auto copy = CopyFeedback::CopyAsync(&m_owner, "abc", m_button);
    delete m_button;
    m_button = nullptr;
    // Nothing waits for a button that is gone.
    EXPECT_TRUE(copy.isReady());
    EXPECT_EQ(m_clock.sleeperCount(), 0u);
    CopyFeedback::Clear(&m_owner); // nothing left to touch
}

} // namespace
} // namespace desktop
