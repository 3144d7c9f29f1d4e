// Drags out of the file window on a real X server (a private Xvfb of this program's own, the xcb
// platform): the platform's drag runs an event loop of its own inside the pointer move that
// starts it, which the offscreen platform does not have. The session may end, and the window go,
// while that loop runs.

#include "desktop/files/files_window.h"
#include "desktop/look/event_hook.h"
#include "desktop/test_support.h"
#include "desktop/xvfb_test_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDrag>
#include <QDropEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QMimeData>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>

namespace desktop::files {
namespace {

using namespace std::chrono_literals;

// How long a drag's loop may run on once nothing more is asked of it.
constexpr auto kDragEndLimit = 1s;

// The file window's place on the 1600x1000 screen, a drop target beside it, and a point on
// neither, where the pointer rests when a drag starts.
const QPoint kWindowAt(0, 0);
const QRect kTargetRect(1250, 50, 250, 250);
const QPoint kNowhere(1590, 990);

// A window of another program, as far as the drag is concerned: it takes the files dropped on it.
class DropTarget : public QWidget
{
public:
    DropTarget()
    {
        setAcceptDrops(true);
        setGeometry(kTargetRect);
    }
    bool entered = false;
    QList<QUrl> dropped;

protected:
    void dragEnterEvent(QDragEnterEvent *event) override
    {
        entered = true;
        event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent *event) override { event->acceptProposedAction(); }
    void dropEvent(QDropEvent *event) override
    {
        dropped = event->mimeData()->urls();
        event->acceptProposedAction();
    }
};

struct DragRun
{
    // The platform's drag loop ran and the test's step was called from it.
    bool loopRan = false;
    // The event loop's nesting there.
    int loopLevel = 0;
    // The loop still ran kDragEndLimit after that step had returned.
    bool stuck = false;
};

class FilesWindowDragXvfbTest : public testing::XvfbTest
{
protected:
    void SetUp() override
    {
        XvfbTest::SetUp();
        if (stopped())
            return;
        testing::UsePolishTestPreferences();
        ASSERT_TRUE(m_folder.isValid());
        testing::WriteFile(m_folder.filePath(QStringLiteral("a.txt")).toStdString(), "a");
    }
    void TearDown() override
    {
        delete m_window.data();
        DesktopPreferences::ResetForTesting();
    }

    // A shown file window whose local pane lists the folder, with a.txt selected.
    void open()
    {
        m_window = new FilesWindow(nullptr);
        m_window->SetLocalFolder(m_folder.path());
        EXPECT_TRUE(m_window->RefreshLocal().has_value());
        m_window->move(kWindowAt);
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.data()));
        QListWidget *list = localList();
        list->setFocus();
        list->clearSelection();
        list->setCurrentItem(list->findItems(QStringLiteral("a.txt"), Qt::MatchExactly).value(0),
            QItemSelectionModel::Select);
        ASSERT_EQ(m_window->Chosen(false).size(), 1u);
    }
    QListWidget *localList() { return m_window->findChild<QListWidget *>("LocalList"); }

    // Presses on a.txt in the local pane and moves the pointer away with the button held, as a
    // user starts a drag: the pane starts the platform's drag, whose loop runs inside this move.
    // Once it runs, `step` is called from it; after that the loop has kDragEndLimit to end by
    // itself. A watchdog that finds it still running records the failure and ends it with
    // Escape, so that a stuck drag fails the test rather than hanging it.
    DragRun drag(const std::function<void()> &step)
    {
        DragRun run;
        QObject scope; // the hook and the timers end with this call
        QPointer<QListWidget> list = localList();
        QWidget *viewport = list->viewport();
        const QPoint row = list->visualItemRect(list->currentItem()).center();
        // The drag is made a child of the list just before its loop starts, so the first turn
        // of the event loop after that is inside the drag's loop.
        list->installEventFilter(new EventHook(&scope, [&](QObject *, QEvent *event) {
            if (event->type() != QEvent::ChildAdded)
                return false;
            QTimer::singleShot(0, &scope, [&] {
                if (run.loopRan || !list || !list->findChild<QDrag *>())
                    return;
                run.loopRan = true;
                run.loopLevel = QThread::currentThread()->loopLevel();
                step();
                QTimer::singleShot(kDragEndLimit, &scope, [&] {
                    run.stuck = true;
                    ADD_FAILURE() << "the drag's loop still runs "
                                  << std::chrono::milliseconds(kDragEndLimit).count()
                                  << " ms later; Escape ends it";
                    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                    QCoreApplication::sendEvent(&scope, &escape);
                });
            });
            return false;
        }));
        // Where the pointer is when the drag starts, no window takes it.
        QCursor::setPos(kNowhere);
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, row);
        QTest::mouseMove(viewport, row + QPoint(20, 0));
        return run;
    }

    testing::PrivateHome m_home;
    QTemporaryDir m_folder;
    QPointer<FilesWindow> m_window;
};

TEST_F(FilesWindowDragXvfbTest, ADragWhoseWindowGoesEndsByItselfAndTheNextDragDrops)
{
    struct Row
    {
        const char *name;
        void (*end)(FilesWindow *window);
    };
    const Row rows[] = {
        {"the window deleted", [](FilesWindow *window) { delete window; }},
        // As the session window closes it when the session ends.
        {"the window closed, deleted on close",
            [](FilesWindow *window) {
                window->setAttribute(Qt::WA_DeleteOnClose);
                window->close();
            }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(open());
        // No input reaches the drag after this: a release or an Escape would end its loop.
        const DragRun gone = drag([&] { row.end(m_window); });
        ASSERT_TRUE(gone.loopRan) << "no drag started";
        EXPECT_FALSE(gone.stuck);
        EXPECT_TRUE(testing::WaitUntil([&] { return m_window.isNull(); }));

        // The next drag runs a loop of its own, not one nested in the last, and its files reach
        // the window they are dropped on.
        DropTarget target;
        target.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&target));
        ASSERT_NO_FATAL_FAILURE(open());
        const DragRun next = drag([&] {
            const QPoint centre = target.rect().center();
            QTest::mouseMove(&target, centre);
            // The drag takes the target's answer before the button comes up.
            EXPECT_TRUE(testing::WaitUntil([&] {
                return target.entered && QGuiApplication::overrideCursor()
                    && QGuiApplication::overrideCursor()->shape() == Qt::DragCopyCursor;
            }));
            QTest::mouseRelease(&target, Qt::LeftButton, Qt::NoModifier, centre);
        });
        ASSERT_TRUE(next.loopRan) << "no drag started";
        EXPECT_FALSE(next.stuck);
        EXPECT_EQ(next.loopLevel, gone.loopLevel);
        EXPECT_TRUE(testing::WaitUntil([&] { return !target.dropped.isEmpty(); }));
        EXPECT_EQ(target.dropped,
            QList<QUrl> {QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("a.txt")))});
        ASSERT_FALSE(m_window.isNull());
        EXPECT_FALSE(m_window->Busy());
        EXPECT_EQ(m_window->Status(), QString()) << "the drop counts as done";
        delete m_window.data();
    }
}

} // namespace
} // namespace desktop::files
