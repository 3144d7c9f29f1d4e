// The file window on a session window whose peer is the host's real file session, run in this
// process over a private tree: requests leave through the session window's core channel and the
// answers come back through its file-window slot, as from a connected host.

#include "desktop/files/files_window.h"

#include "desktop/files/file_clipboard.h"
#include "desktop/files/local_zip.h"
#include "desktop/look/appearance.h"
#include "desktop/look/look_test_support.h"
#include "desktop/session/in_process_host.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_view_fixture.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/test_support.h"
#include "desktop/testing/look_measures.h"
#include "internal/base/clock.h"
#include "internal/platform/console_user_fake.h"
#include "internal/platform/file_clipboard.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/volumes.h"
#include "internal/sessionfiles/protocol.h"
#include "internal/sessionfiles/session.h"
#include "tests/support/system_call_faults.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a real FilesWindow through key clicks, mouse events, drags, drops and awaited actions,
// then checks the effect in the two private trees on disk, in the requests the in-process host
// received, in the status line and in the diagnostics log. Before each test the fixture rebuilds
// the session view around its own DiagnosticTrace. open() then puts a window in the view's
// file-window slot and points its question, overwrite and clipboard hooks at fixture fields
// instead of dialogs and the system clipboard. A test sets m_answer, m_overwrite or the host's
// Edit, Script and Hold hooks, acts, and then reads m_questions, m_suggested, m_menuItems and the
// host's request list.
void write(const fs::path &path, const std::string &bytes)
{
    // Missing parents are made first, so one call can write a deep path such as Tree/sub/c.txt; an
    // ofstream on a path whose folder is missing does not throw, it just writes nothing.
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes exact, and an empty string leaves a zero-length file, which the
    // empty.bin download relies on.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path &path)
{
    return testing::ReadFile(path.string());
}

QString q(const fs::path &path)
{
    // Used wherever the window's API takes or reports a folder as a QString, so the comparisons
    // are between the same spelling of a path.
    return QString::fromStdString(path.string());
}

using testing::InProcessHost;

// Builds on HostedSessionViewTest, which supplies m_host, m_view, m_local, m_root, m_home, m_clock
// and settle(). The members below fill the window's hooks and record what it asked and wrote.
class FilesWindowTest : public testing::HostedSessionViewTest
{
protected:
    void SetUp() override
    {
        HostedSessionViewTest::SetUp();
        openHostedView();
        // The view again, recording its failures where the file window records its own.
        m_trace = std::make_unique<DiagnosticTrace>(
            DiagnosticTrace::Options {m_home.path() + "/diagnostics", &m_clock, {}});
        RemoteWindow::Services services = this->services();
        services.diagnostics = m_trace.get();
        // The view that openHostedView made is dropped before its replacement is created, so only
        // the view built with the trace is left to receive the host's frames.
        delete m_view.data();
        // The name given here is what the window title later shows after the dash.
        m_view = newView(services, QStringLiteral("Biuro"));
        // The new view only starts its session once it is told the host is connected; settle()
        // lets the hello go out and its answer come back before the requests are cleared.
        m_view->Receive(engine(Value {{"type", "onHostConnected"}}));
        settle();
        m_host->Requests.clear(); // the session window's own early hello
    }
    void TearDown() override
    {
        // The window goes first, while the view it was built on still exists; deleting through
        // data() on a null QPointer is a no-op when a test already deleted it.
        delete m_window.data();
        HostedSessionViewTest::TearDown();
        // Some tests point the process-wide clipboard revision at a stack object; resetting it
        // here keeps a later test from reading a destroyed fake.
        ClipboardRevision::Replace(nullptr);
    }

    // A file window in the session's slot, opened and listed.
    FilesWindow *open(bool show = true)
    {
        // Every call builds a new window, so a test that opens twice deletes the previous one
        // first; m_window is a QPointer and turns null whenever the window is deleted by any path.
        m_window
            = new FilesWindow(m_view, FilesWindow::Services {&m_clock, m_trace.get(), &m_volumes});
        // Filling the view's slot is a separate step from passing the view to the constructor, and
        // both are needed before the window's first request.
        m_view->FileWindow = m_window.data();
        // Records the question's title and its suggested text, then answers with m_answer; an
        // empty optional stands for a cancelled dialog.
        m_window->InputQuestion
            = [this](QString title, QString text) -> QCoro::Task<std::optional<QString>> {
            m_questions << title;
            m_suggested << text;
            co_return m_answer;
        };
        // Confirms every time and records the text, so the delete tests can check the counted
        // wording of the question.
        m_window->ConfirmQuestion = [this](QString text) -> QCoro::Task<bool> {
            m_questions << text;
            co_return true;
        };
        // Answers are taken from the front of m_overwrite, one per name asked about; once the
        // queue is empty the answer is "cancel", so an unexpected question stops the copy instead
        // of passing.
        m_window->OverwriteQuestion = [this](QString name) -> QCoro::Task<QString> {
            m_questions << name;
            co_return m_overwrite.isEmpty() ? QStringLiteral("cancel") : m_overwrite.takeFirst();
        };
        // The writer takes ownership of the data and frees the previous one, so m_clipboard always
        // holds the last thing written and the system clipboard is never touched.
        m_window->ClipboardWriter = [this](QMimeData *data) { m_clipboard.reset(data); };
        // Returns null until something has been written or a test put data in m_clipboard itself.
        m_window->ClipboardReader = [this]() -> const QMimeData * { return m_clipboard.get(); };
        // With show false the window is used as the session window uses it, unshown and without
        // waiting for a listing.
        if (show) {
            m_window->show();
            // The window must be active for the key clicks sent to its lists to reach its
            // shortcuts.
            QApplication::setActiveWindow(m_window);
            // Ready means both the first listing has ended and the host's hello has brought its
            // feature list; on a timeout the status line explains why.
            EXPECT_TRUE(testing::WaitUntil([&] {
                return idle() && m_window->Hello().Features.size() > 0;
            })) << m_window->Status().toStdString();
        }
        return m_window;
    }
    // A deleted window counts as not idle, so a wait on idle() after a deletion does not end
    // early.
    bool idle() const { return m_window && !m_window->Busy(); }
    // Runs an action as the window's buttons do and waits until the window is free again.
    void run(FilesWindow::Action action) { testing::AwaitVoid(m_window->Guard(std::move(action))); }
    template<class T = QWidget>
    T *find(const char *name)
    {
        // Lookup is by objectName among all descendants; a wrong name yields null rather than
        // failing here.
        return m_window->findChild<T *>(QString::fromUtf8(name));
    }
    QListWidget *list(bool remote)
    {
        return find<QListWidget>(remote ? "RemoteList" : "LocalList");
    }
    // The names a pane shows, the parent row first.
    QStringList shown(bool remote)
    {
        QStringList names;
        for (int i = 0; i < list(remote)->count(); ++i)
            names << list(remote)->item(i)->text();
        return names;
    }
    // Selects exactly the rows whose text is in names, in row order; an empty list leaves the pane
    // active with nothing selected.
    void select(bool remote, const QStringList &names)
    {
        QListWidget *l = list(remote);
        // The window's own Tab handling switches its active pane; focusing the list alone is not
        // relied on to do it.
        if (m_window->RemoteActive() != remote)
            QTest::keyClick(list(!remote), Qt::Key_Tab); // Tab moves to the other pane
        l->setFocus();
        l->clearSelection();
        for (int i = 0; i < l->count(); ++i) {
            if (names.contains(l->item(i)->text())) {
                // The Select flag adds each row to the selection instead of replacing it, so
                // several names stay chosen together.
                l->setCurrentRow(i, QItemSelectionModel::Select);
            }
        }
        m_window->Chosen(remote); // the selection as actions see it
    }
    // After the click the helper waits for the action to end and settles, so a relisting that
    // follows an action has arrived before the test asserts.
    void key(QWidget *target, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::keyClick(target, k, mods);
        EXPECT_TRUE(testing::WaitUntil([&] { return idle(); }));
        settle();
    }
    // The host's file session serves this folder; the remote pane's "." is this folder.
    fs::path remote() const { return m_root / "remote"; }
    // How many failures were recorded under this component and event.
    int recorded(const char *component, const char *event) const
    {
        // The whole log is read on every call, so counts grow over a test, which is why tests
        // compare against a running total such as ++failures.
        int count = 0;
        for (const Value &r : testing::OpenLog(m_home.path() + "/diagnostics/tester.zrlog")) {
            // A record lacking either field compares as an empty string and is never counted.
            if (r.value("component", "") == component && r.value("event", "") == event)
                ++count;
        }
        return count;
    }
    // Selects rows of a pane by clicking them with Control held, in this order.
    void clickInOrder(bool remote, const QStringList &names)
    {
        // Control-clicks build the selection in click order, which the archive and delete tests
        // rely on for the order of entries; select() instead follows row order.
        QListWidget *l = list(remote);
        if (m_window->RemoteActive() != remote)
            QTest::keyClick(list(!remote), Qt::Key_Tab);
        l->setFocus();
        l->clearSelection();
        for (const QString &name : names) {
            const auto items = l->findItems(name, Qt::MatchExactly);
            // A fatal assertion here returns only from the helper; the calling test goes on with
            // whatever was selected so far.
            ASSERT_EQ(items.size(), 1) << name.toStdString();
            QTest::mouseClick(l->viewport(), Qt::LeftButton, Qt::ControlModifier,
                l->visualItemRect(items.front()).center());
        }
        // Clicking into the list must itself have made that pane the active one.
        ASSERT_EQ(m_window->RemoteActive(), remote);
    }
    // The requests of one op since index from.
    std::vector<Value> sent(const char *op, std::size_t from = 0) const
    {
        // from is an index into the current request list; tests that clear m_host->Requests
        // restart those indices at zero.
        std::vector<Value> out;
        for (std::size_t i = from; i < m_host->Requests.size(); ++i) {
            if (m_host->Requests[i].value("op", "") == op)
                out.push_back(m_host->Requests[i]);
        }
        return out;
    }
    // The items of the context menus the window shows from now on, the last one's.
    const QStringList &menuItems()
    {
        // The hook fires each time a context menu is shown, so the returned reference, bound once,
        // always shows the latest menu's items.
        m_window->ContextMenuShown = [this](QMenu *menu) {
            // Cleared first, so items of an earlier menu never linger in the list.
            m_menuItems.clear();
            for (QAction *a : menu->actions())
                m_menuItems << a->text();
        };
        return m_menuItems;
    }
    // Finds a visible top-level widget by objectName, which is how a test sees a real dialog
    // appear and go away.
    static QWidget *shownWindow(const char *name)
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String(name) && w->isVisible())
                return w;
        }
        return nullptr;
    }

    // Handed to the window in its Services as the set of local volumes it sees.
    platform::FakeVolumes m_volumes;
    std::unique_ptr<DiagnosticTrace> m_trace;
    // Guarded, so tests can check isNull() after the window was deleted inside a menu's or drag's
    // event loop.
    QPointer<FilesWindow> m_window;
    std::unique_ptr<QMimeData> m_clipboard;
    // Input titles, confirmation texts and overwrite names, in the order the window asked them.
    QStringList m_questions;
    QStringList m_suggested; // the texts the input questions start with
    QStringList m_menuItems;
    // An empty optional makes every input question look cancelled.
    std::optional<QString> m_answer;
    // A queue of overwrite answers, such as "all", "yes", "no" or "cancel", used front to back.
    QStringList m_overwrite;
};

TEST_F(FilesWindowTest, OpensBothPanesWithHiddenFilesAndTheParentRowFirst)
{
    write(m_local / "b.txt", "bb");
    write(m_local / ".secret", "s");
    fs::create_directories(m_local / "Alpha");
    write(remote() / "notes.txt", "hello");
    fs::create_directories(remote() / "Docs");
    open();
    EXPECT_EQ(m_window->windowTitle(), QStringLiteral("Pliki — Biuro"));
    // The hidden file is left out until the box is checked, and the parent row precedes the
    // folder, which precedes the file.
    EXPECT_EQ(shown(false), (QStringList {"[..]", "Alpha", "b.txt"}));
    EXPECT_TRUE(shown(true).contains("notes.txt"));
    EXPECT_EQ(shown(true).first(), QStringLiteral("[..]"));
    EXPECT_EQ(shown(true)[1], QStringLiteral("Docs")) << "folders first";
    // The window's first request is the session's id 101.
    ASSERT_FALSE(m_host->Requests.empty());
    EXPECT_EQ(m_host->Requests.front().value("op", ""), "hello");
    EXPECT_EQ(m_host->Requests.front().value("id", 0), 101);
    // The locations box is filled from the host's answer, so at least one remote place is offered.
    EXPECT_GT(find<QComboBox>("RemoteLocations")->count(), 0);

    // Checking the box relists the local pane with the dotted file, and the pane's folder is
    // stored in the preferences as well.
    find<QCheckBox>("FilesHidden")->click();
    EXPECT_EQ(shown(false), (QStringList {"[..]", "Alpha", ".secret", "b.txt"}));
    EXPECT_EQ(DesktopPreferences::Current().LocalDirectory, m_local.string());

    // A screenshot is saved only when the variable names a folder; otherwise this step is skipped.
    const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        EXPECT_TRUE(m_window->grab().save(folder + QStringLiteral("/file-window.png"), "PNG"));
    }
}

// What the style draws by itself follows the theme as the rest does, in either theme from the
// start and after a switch from light to dark with the window open: the texts stand out, the
// lists' scroll bars, the hidden-files box and the place boxes are dark in the dark theme, the
// place boxes keep their rounded right side, and the lists draw sizes and times in their
// headings' muted colour.
TEST_F(FilesWindowTest, TheStyleDrawsInTheThemesColours)
{
    // Forty entries in each tree make both lists long enough to scroll; local sizes grow by 100
    // bytes per file, so the size column is filled.
    for (int i = 0; i < 40; ++i) {
        write(m_local / ("file-" + std::to_string(i) + ".txt"), std::string(i * 100, 'x'));
        write(remote() / ("file-" + std::to_string(i) + ".txt"), "r");
    }
    testing::UseLightLook();
    // The next test starts without the look, however this one ends.
    struct LookEnd
    {
        ~LookEnd() { Appearance::ResetForTesting(); }
    } lookEnd;
    // Each case starts the window in one theme and Switch() may change it while the window is
    // open; the look is measured after that.
    for (const testing::ThemeCase &c : testing::ThemeCases()) {
        const std::string name = c.Name();
        SCOPED_TRACE(name);
        c.Start();
        open();
        // The size gives room for both panes with their headings and columns.
        m_window->resize(1180, 640);
        settle();
        c.Switch();
        const auto measured
            = testing::ExpectThemedLook(*m_window, "files, " + name, Appearance::Dark());
        // At least four scroll bars are drawn across the two lists.
        EXPECT_GE(testing::CountOf(measured.parts, "QScrollBar"), 4) << "both lists scroll";
        EXPECT_EQ(testing::CountOf(measured.parts, "QCheckBox#FilesHidden"), 1);
        // The hidden-files indicator must have been drawn in both of its states exactly once.
        for (const char *state : {"checked", "unchecked"}) {
            EXPECT_EQ(testing::CountOf(
                          measured.states, std::string("QCheckBox#FilesHidden indicator ") + state),
                1);
        }
        // One place box per pane, two in all.
        EXPECT_EQ(testing::CountOf(measured.dropDowns, "QComboBox"), 2);

        // A file's size and time in the local list, against their headings.
        const testing::WindowLook look(*m_window);
        auto ink
            = [&](const QRect &area) { return testing::StrongestColour(look.Picture(), area); };
        // The selection is cleared so the row is drawn in its plain colours, not in the highlight.
        QListWidget *local = list(false);
        local->clearSelection();
        QApplication::processEvents();
        // Row 1 is the first entry under the parent row; its rectangle is mapped into the captured
        // picture.
        const QRect row = look.Shown(local->viewport(), local->visualItemRect(local->item(1)));
        ASSERT_FALSE(row.isEmpty());
        for (const char *heading : {"Rozmiar", "Zmodyfikowano"}) {
            QLabel *label = nullptr;
            // The last label of the local pane with this text is used, if several share it.
            for (QLabel *l : find<QWidget>("LocalPane")->findChildren<QLabel *>()) {
                if (l->text() == QString::fromUtf8(heading))
                    label = l;
            }
            ASSERT_NE(label, nullptr) << heading;
            const QRect title = look.Shown(label, label->rect());
            const QColor wanted = ink(title);
            // The cell under the heading is the heading's column cut to the row's height, clipped
            // to the row, so only that column's text is sampled.
            const QColor drawn
                = ink(QRect(title.left(), row.top(), title.width(), row.height()) & row);
            // The largest channel difference may be at most 3; for example a heading at #808080
            // and a cell at #838080 differ by 3 and pass.
            EXPECT_LE(std::max({std::abs(drawn.red() - wanted.red()),
                          std::abs(drawn.green() - wanted.green()),
                          std::abs(drawn.blue() - wanted.blue())}),
                3)
                << heading << ": " << drawn.name().toStdString() << " where the heading is "
                << wanted.name().toStdString();
        }
        // Deleted before the next case, whose open() builds a fresh window in the next theme.
        delete m_window.data();
        settle();
    }
}

TEST_F(FilesWindowTest, RequestIdsBelongToTheSessionAcrossItsWindows)
{
    open();
    // The last id the first window used; the second window must carry on past it.
    const int last = m_host->Requests.back().value("id", 0);
    m_window->close();
    delete m_window.data();
    open();
    EXPECT_EQ(m_host->Requests.back().value("id", 0) > last, true);
    std::set<int> ids;
    for (const Value &r : m_host->Requests)
        ids.insert(r.value("id", 0));
    // The set drops duplicates, so equal sizes mean every request of both windows had its own id.
    EXPECT_EQ(ids.size(), m_host->Requests.size()) << "no id is used twice in a session";
}

TEST_F(FilesWindowTest, TheRememberedFolderIsRestoredOrFallsBack)
{
    fs::create_directories(remote() / "Projects" / "2026");
    struct Row
    {
        const char *location;
        const char *path;
        const char *shown; // the remote path box afterwards
    };
    // Rows: a known location and existing path are restored; an unknown location or a missing path
    // falls back to the folder hello reported.
    const Row rows[] = {
        {"home", "Projects/2026", "Projects/2026"},
        {"gone-location", "Projects/2026", "."}, // hello's folder
        {"home", "Missing/Folder", "."},
    };
    for (const Row &row : rows) {
        auto &prefs = DesktopPreferences::Current();
        // emplace replaces any earlier map, so each row starts from just its own entry.
        prefs.RemoteDirectories.emplace();
        (*prefs.RemoteDirectories)["111122223333"]
            = desktop::RemoteDirectory {std::string(row.location), std::string(row.path)};
        open();
        EXPECT_EQ(m_window->RemoteDirectory().toStdString(), row.shown) << row.path;
        // A fallback must leave the status empty: nothing is reported to the user.
        EXPECT_TRUE(m_window->Status().isEmpty()) << m_window->Status().toStdString();
        delete m_window.data();
    }
}

TEST_F(FilesWindowTest, TypingInAListFiltersItsPaneAndEscapeClearsIt)
{
    for (const char *name : {"report.txt", "Repair.log", "other.bin"})
        write(remote() / name, "x");
    open();
    QListWidget *remoteList = list(true);
    remoteList->setFocus();
    // Typing into the list is sent on to the pane's filter box, which then holds the typed text.
    QTest::keyClicks(remoteList, "rep");
    EXPECT_EQ(find<QLineEdit>("RemoteFilter")->text(), QStringLiteral("rep"));
    // The match ignores case, so "Repair.log" passes the "rep" filter, and the parent row stays
    // shown.
    EXPECT_EQ(shown(true), (QStringList {"[..]", "Repair.log", "report.txt"}));
    // After typing, focus may have moved to the filter box, so Escape goes to whichever widget
    // holds focus.
    QTest::keyClick(
        QApplication::focusWidget() ? QApplication::focusWidget() : remoteList, Qt::Key_Escape);
    EXPECT_TRUE(find<QLineEdit>("RemoteFilter")->text().isEmpty());
    // Four rows again: the parent row and all three files.
    EXPECT_EQ(shown(true).size(), 4);
    // Tab moves to the other pane.
    QTest::keyClick(remoteList, Qt::Key_Tab);
    EXPECT_FALSE(m_window->RemoteActive());
}

TEST_F(FilesWindowTest, WithoutTextEditTheRemoteF4IsDisabledAndTheMenuHasNoEdit)
{
    write(remote() / "a.txt", "a");
    write(m_local / "a.txt", "a");
    // Every answer carrying features is cut to a list without text editing, so the host appears
    // unable to edit.
    m_host->Edit = [](Value &answer) {
        if (answer.contains("features"))
            answer["features"] = Value::array({"directories-v2"});
    };
    open();
    const QStringList &items = menuItems();
    // The same checks run for the remote pane, where editing and packing must be off, and for the
    // local one, where they stay on.
    for (bool remote : {true, false}) {
        select(remote, {"a.txt"});
        EXPECT_EQ(m_window->RemoteActive(), remote);
        EXPECT_EQ(find<QPushButton>("FilesEdit")->isEnabled(), !remote);
        // The signal is emitted directly, which opens the menu without a mouse event; the hook
        // then captures its items.
        Q_EMIT list(remote)->customContextMenuRequested(QPoint(5, 5));
        EXPECT_EQ(items.contains(QStringLiteral("Edytuj (F4)")), !remote);
        EXPECT_EQ(items.contains(QStringLiteral("Spakuj do ZIP")), !remote);
    }
}

TEST_F(FilesWindowTest, GuardShowsOneStatusLineByFailure)
{
    open();
    struct Row
    {
        Failure failure;
        const char *status;
    };
    // One row per mapping: a known code has its own sentence, timeouts and cancellations fixed
    // ones, a short code is appended to the generic sentence and a long message is replaced by a
    // hint.
    const Row rows[] = {
        {Failure(FailureKind::InputOutput, "EXISTS"), "Plik o tej nazwie już istnieje."},
        {Failure(FailureKind::Timeout, "late"), "Komputer nie odpowiedział."},
        {Failure(FailureKind::Canceled, "x"), "Anulowano"},
        {Failure(FailureKind::InputOutput, "NOT_FOUND"),
            "Nie udało się wykonać operacji. NOT_FOUND"},
        {Failure(FailureKind::InputOutput, std::string(100, 'x')),
            "Nie udało się wykonać operacji. Sprawdź dostęp."},
    };
    int failures = 0;
    for (const Row &row : rows) {
        // The action fails at once with the row's failure; Guard turns it into the status line.
        run([&]() -> QCoro::Task<Outcome<void>> { co_return Fail(row.failure); });
        EXPECT_EQ(m_window->Status().toStdString(), row.status);
        // The buttons come back enabled after a failure, so the window is free for the next
        // action.
        EXPECT_TRUE(find<QPushButton>("FilesCopy")->isEnabled());
        // Every row is recorded, the cancelled one included, once each.
        EXPECT_EQ(recorded("files", "operation-failed"), ++failures) << "once for each failure";
    }
    run([]() -> QCoro::Task<Outcome<void>> { co_return Outcome<void> {}; });
    EXPECT_EQ(recorded("files", "operation-failed"), failures) << "a success records nothing";
    // A request without an answer times out after 20 s of the clock.
    m_host->Hold = true;
    // The guarded task is kept in a variable so it runs until the timeout ends it.
    auto pending = m_window->Guard([&] { return m_window->RefreshRemote(); });
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_host->Held.empty(); }));
    EXPECT_TRUE(m_window->Busy());
    // Only the fake clock moves; advancing it by the full 20 s makes the request time out.
    m_clock.advance(20s);
    ASSERT_TRUE(testing::WaitUntil([&] { return idle(); }));
    EXPECT_EQ(m_window->Status(), QStringLiteral("Komputer nie odpowiedział."));
    // The timeout is recorded like the other failures, one more than the rows made.
    EXPECT_EQ(recorded("files", "operation-failed"), failures + 1);
}

TEST_F(FilesWindowTest, F5CopiesBothWaysAndOverwriteAllEndsWithItsCopy)
{
    write(remote() / "one.txt", "remote one");
    write(remote() / "two.txt", "remote two");
    write(remote() / "Tree" / "sub" / "c.txt", "deep");
    write(remote() / "empty.bin", "");
    write(m_local / "one.txt", "local one");
    write(m_local / "two.txt", "local two");
    open();
    // Download: the existing files are asked about; "all" answers the second too.
    select(true, {"one.txt", "two.txt", "Tree", "empty.bin"});
    // One "all" answers one.txt and covers two.txt without a second question; Tree and empty.bin
    // have no local counterparts and are never asked about.
    m_overwrite = {"all"};
    key(list(true), Qt::Key_F5);
    // An empty status means every entry was copied without a failure.
    EXPECT_EQ(m_window->Status().toStdString(), "");
    EXPECT_EQ(m_questions, QStringList {"one.txt"});
    EXPECT_EQ(read(m_local / "one.txt"), "remote one");
    EXPECT_EQ(read(m_local / "two.txt"), "remote two");
    EXPECT_EQ(read(m_local / "Tree" / "sub" / "c.txt"), "deep");
    EXPECT_TRUE(fs::exists(m_local / "empty.bin"));
    EXPECT_EQ(fs::file_size(m_local / "empty.bin"), 0u);
    // The flag set by "all" is cleared when that copy ends, so the next copy asks again.
    EXPECT_FALSE(m_window->OverwriteAll()) << "all ends with its copy";

    // Upload of a changed local file: "no" keeps the remote one, "yes" replaces it.
    write(m_local / "one.txt", "changed one");
    write(m_local / "two.txt", "changed two");
    m_questions.clear();
    select(false, {"one.txt", "two.txt"});
    // "no" for one.txt keeps the remote text, "yes" for two.txt replaces it.
    m_overwrite = {"no", "yes"};
    key(list(false), Qt::Key_F5);
    EXPECT_EQ(m_questions, (QStringList {"one.txt", "two.txt"}));
    EXPECT_EQ(read(remote() / "one.txt"), "remote one");
    EXPECT_EQ(read(remote() / "two.txt"), "changed two");

    // "cancel" stops the copy and shows it.
    m_overwrite = {"cancel"};
    select(false, {"one.txt"});
    key(list(false), Qt::Key_F5);
    EXPECT_EQ(m_window->Status(), QStringLiteral("Anulowano"));
    // The progress display is hidden again once the cancelled copy has stopped.
    EXPECT_FALSE(find<QWidget>("FilesProgress")->isVisible());
}

TEST_F(FilesWindowTest, DeletingTheWindowCancelsItsDownloadWhichThenEndsWithoutIt)
{
    write(remote() / "big.bin", std::string(100000, 'b'));
    open();
    // The host stalls on the first read: the download waits with its temporary file open.
    m_host->Script = [this](const Value &frame) -> std::optional<Value> {
        if (frame.value("op", "") == "read")
            m_host->Hold = true;
        return std::nullopt;
    };
    select(true, {"big.bin"});
    QTest::keyClick(list(true), Qt::Key_F5);
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_host->Held.empty(); }));
    // True while any file with the transfer prefix is in the local folder, which is the download's
    // temporary file.
    auto partial = [&] {
        for (const auto &item : fs::directory_iterator(m_local)) {
            if (item.path().filename().string().starts_with(".halcyra-transfer-"))
                return true;
        }
        return false;
    };
    // The download must already have its temporary file open when the window goes.
    ASSERT_TRUE(partial());

    // The deletion returns at once; the cancelled download then ends and removes its temporary
    // file.
    delete m_window.data();
    ASSERT_TRUE(testing::WaitUntil([&] { return !partial(); }));
    EXPECT_FALSE(fs::exists(m_local / "big.bin"));
    // The stalled answer arriving later finds nothing to complete.
    for (const Value &answer : m_host->Held)
        m_view->Receive(engine(Value {{"type", "skillBridgeResponse"}, {"data", answer.dump()}}));
    settle();
    EXPECT_FALSE(fs::exists(m_local / "big.bin"));
}

TEST_F(FilesWindowTest, FileOperationsInBothPanes)
{
    write(remote() / "a.txt", "a");
    write(m_local / "l.txt", "l");
    open();
    // New folder on each side.
    m_answer = QStringLiteral("Nowy");
    // Nothing selected in the remote pane, so the new folder's name comes only from the answer.
    select(true, {});
    key(list(true), Qt::Key_F7);
    EXPECT_TRUE(fs::is_directory(remote() / "Nowy"));
    EXPECT_TRUE(shown(true).contains("Nowy"));
    // F7 on the local list right after the remote one: made here and shown, not remotely.
    m_answer = QStringLiteral("Lokalny");
    key(list(false), Qt::Key_F7);
    EXPECT_TRUE(fs::is_directory(m_local / "Lokalny"));
    EXPECT_FALSE(fs::exists(remote() / "Lokalny"));
    EXPECT_TRUE(shown(false).contains("Lokalny"));
    // Made locally so the delete below has a folder of this name to remove; the refresh makes it a
    // row.
    fs::create_directories(m_local / "Nowy");
    ASSERT_TRUE(m_window->RefreshLocal().has_value());
    // An invalid name is dropped silently.
    m_answer = QStringLiteral("CON");
    key(list(false), Qt::Key_F7);
    EXPECT_FALSE(fs::exists(m_local / "CON"));
    EXPECT_TRUE(m_window->Status().isEmpty());

    // Rename, then move into the folder, then delete.
    m_answer = QStringLiteral("b.txt");
    select(true, {"a.txt"});
    // Shift+F6 renames the entry in place, while plain F6 below moves it into the folder named by
    // the answer.
    key(list(true), Qt::Key_F6, Qt::ShiftModifier);
    EXPECT_TRUE(fs::exists(remote() / "b.txt"));
    m_answer = QStringLiteral("Nowy");
    select(true, {"b.txt"});
    key(list(true), Qt::Key_F6);
    EXPECT_TRUE(fs::exists(remote() / "Nowy" / "b.txt"));
    m_questions.clear();
    select(false, {"l.txt", "Nowy"});
    key(list(false), Qt::Key_Delete);
    // One confirmation for the whole selection, with its count of two.
    EXPECT_EQ(m_questions, QStringList {QStringLiteral("Usunąć zaznaczone elementy (2)?")});
    EXPECT_FALSE(fs::exists(m_local / "l.txt"));
    EXPECT_FALSE(fs::exists(m_local / "Nowy"));
}

TEST_F(FilesWindowTest, TheEditorRefusesLargeFilesAndSavesRemoteText)
{
    // 32769 bytes, one past 32 KB (32 × 1024 = 32768), so the size check refuses it.
    write(remote() / "big.txt", std::string(32769, 'a'));
    // Multibyte UTF-8 text must come back into the editor unchanged.
    write(remote() / "small.txt", "zażółć");
    open();
    const std::size_t before = m_host->Requests.size();
    select(true, {"big.txt"});
    key(list(true), Qt::Key_F4);
    EXPECT_EQ(m_window->Status(),
        QStringLiteral("Nie udało się wykonać operacji. Edytor obsługuje pliki UTF-8 do 32 KB."));
    EXPECT_EQ(m_host->Requests.size(), before) << "refused before any request";

    select(true, {"small.txt"});
    QTest::keyClick(list(true), Qt::Key_F4);
    QPlainTextEdit *box = nullptr;
    ASSERT_TRUE(testing::WaitUntil([&] {
        box = m_window->findChild<QPlainTextEdit *>(QStringLiteral("FilesEditorText"));
        return box != nullptr;
    }));
    EXPECT_EQ(box->toPlainText(), QStringLiteral("zażółć"));
    // Someone else changes the file: the host refuses the save and the editor stays.
    write(remote() / "small.txt", "inny");
    box->setPlainText(QStringLiteral("nowy tekst"));
    m_window->findChild<QPushButton *>(QStringLiteral("FilesEditorSave"))->click();
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_window->Status().isEmpty(); }));
    EXPECT_EQ(m_window->Status(), QStringLiteral("Nie udało się wykonać operacji. CONFLICT"));
    // Two records: the refusal of the large file and the failed save.
    EXPECT_EQ(recorded("files", "operation-failed"), 2) << "the refusal and the save's failure";
    EXPECT_EQ(read(remote() / "small.txt"), "inny");
    ASSERT_NE(m_window->findChild<QPlainTextEdit *>(QStringLiteral("FilesEditorText")), nullptr);
    // The editor is closed by rejecting it, so it does not outlive the test.
    m_window->findChild<QDialog *>(QStringLiteral("FilesEditor"))->reject();
}

TEST_F(FilesWindowTest, CtrlCAndCtrlVCarryFilesWithTheDesktopFormats)
{
    write(m_local / "a.txt", "aaa");
    write(remote() / "r.txt", "remote");
    open();
    select(false, {"a.txt"});
    key(list(false), Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(m_clipboard);
    // The clipboard names the local file by its path, and also carries the desktop's copied-files
    // format.
    EXPECT_EQ(LocalPaths(m_clipboard.get()),
        QStringList {QString::fromStdString((m_local / "a.txt").string())});
    EXPECT_TRUE(m_clipboard->data(QStringLiteral("x-special/gnome-copied-files"))
                    .startsWith("copy\nfile://"));
    EXPECT_EQ(m_window->Status(),
        QStringLiteral("Pliki skopiowane do schowka. Możesz wkleić je także w Eksploratorze."));

    // Ctrl+C on the remote pane stages into a new cache folder every time.
    select(true, {"r.txt"});
    key(list(true), Qt::Key_C, Qt::ControlModifier);
    // The two copies of the same remote file are staged into different folders, so the paths
    // differ.
    const QStringList first = LocalPaths(m_clipboard.get());
    key(list(true), Qt::Key_C, Qt::ControlModifier);
    const QStringList second = LocalPaths(m_clipboard.get());
    ASSERT_EQ(first.size(), 1);
    ASSERT_EQ(second.size(), 1);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first[0].startsWith(TransferCacheRoot()));
    EXPECT_EQ(read(second[0].toStdString()), "remote");
    // The staging folder's permission bits are owner-only (0700).
    EXPECT_EQ(
        fs::status(fs::path(first[0].toStdString()).parent_path()).permissions() & fs::perms::all,
        fs::perms::owner_all);
}

TEST_F(FilesWindowTest, PastedHiddenAndFilteredFilesArriveRemotely)
{
    const fs::path elsewhere = m_root / "elsewhere";
    write(elsewhere / ".hidden", "h");
    write(elsewhere / "shown.txt", "s");
    write(elsewhere / "Folder" / "x.txt", "x");
    open();
    // A filter that matches nothing does not limit what a paste sends.
    find<QLineEdit>("LocalFilter")->setText(QStringLiteral("nothing matches"));
    auto *data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString((elsewhere / ".hidden").string())),
        QUrl::fromLocalFile(QString::fromStdString((elsewhere / "shown.txt").string())),
        QUrl::fromLocalFile(QString::fromStdString((elsewhere / "Folder").string()))});
    m_clipboard.reset(data);
    select(true, {});
    key(list(true), Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(m_window->Status().isEmpty()) << m_window->Status().toStdString();
    // The hidden file is sent as well, and a folder arrives with its contents.
    EXPECT_EQ(read(remote() / ".hidden"), "h");
    EXPECT_EQ(read(remote() / "shown.txt"), "s");
    EXPECT_EQ(read(remote() / "Folder" / "x.txt"), "x");
    EXPECT_EQ(m_window->LocalDirectory().toStdString(), m_local.string());

    // Same names of different folders are refused before anything is sent.
    write(m_root / "other" / "SHOWN.TXT", "t");
    const std::size_t before = m_host->Requests.size();
    auto *twice = new QMimeData;
    twice->setUrls({QUrl::fromLocalFile(QString::fromStdString((elsewhere / "shown.txt").string())),
        QUrl::fromLocalFile(QString::fromStdString((m_root / "other" / "SHOWN.TXT").string()))});
    m_clipboard.reset(twice);
    key(list(true), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(m_window->Status(),
        QStringLiteral(
            "Nie udało się wykonać operacji. Pliki mają takie same nazwy. Skopiuj je osobno."));
    // The refusal comes before any request reaches the host.
    EXPECT_EQ(m_host->Requests.size(), before);
}

TEST_F(FilesWindowTest, OverwriteAllIsNotCarriedIntoALaterPaste)
{
    write(remote() / "x.txt", "remote");
    write(m_local / "x.txt", "local");
    const fs::path elsewhere = m_root / "elsewhere";
    write(elsewhere / "x.txt", "pasted");
    open();
    select(false, {"x.txt"});
    // "all" answers for the upload only.
    m_overwrite = {"all"};
    key(list(false), Qt::Key_F5);
    EXPECT_EQ(read(remote() / "x.txt"), "local");
    // The paste asks again; "no" keeps the local file.
    auto *data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString((elsewhere / "x.txt").string()))});
    m_clipboard.reset(data);
    m_questions.clear();
    // The paste asks again, and "no" keeps the local file.
    m_overwrite = {"no"};
    select(false, {});
    key(list(false), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(m_questions, QStringList {"x.txt"});
    EXPECT_EQ(read(m_local / "x.txt"), "local");
}

TEST_F(FilesWindowTest, PastingAFolderIntoItselfOrOverAnExistingNameFails)
{
    write(m_local / "Box" / "in.txt", "1");
    open();
    struct Row
    {
        fs::path source;
        const char *status;
    };
    // Rows: a folder already in the shown folder is skipped without a status; a symbolic link is
    // refused.
    const Row rows[] = {
        {m_local / "Box", ""}, // already in the shown folder: skipped
        {m_root / "link", "Nie udało się wykonać operacji. Dowiązania nie są kopiowane."},
    };
    // Made after the table holds its path and before the loop pastes it.
    fs::create_symlink(m_local / "Box", m_root / "link");
    for (const Row &row : rows) {
        auto *data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(QString::fromStdString(row.source.string()))});
        m_clipboard.reset(data);
        select(false, {});
        key(list(false), Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(m_window->Status().toStdString(), row.status);
    }
    // Into one of its own subfolders.
    m_window->SetLocalFolder(QString::fromStdString((m_local / "Box").string()));
    int counter = 0;
    auto into = m_window->CopyLocalTree(QString::fromStdString((m_local / "Box").string()),
        QString::fromStdString((m_local / "Box" / "Copy").string()), 0, counter);
    // The copy must fail with a message to choose another target, not recurse.
    ASSERT_FALSE(into.has_value());
    EXPECT_EQ(into.error().Message(), "Wybierz inny folder docelowy.");
}

TEST_F(FilesWindowTest, ADragStartsAtSevenPointsAndReusesRemoteStagingFor30Seconds)
{
    write(remote() / "r.txt", "r");
    open();
    int drags = 0;
    QStringList dragged;
    // Replaces the platform's drag: records the staged paths and reports the drag as started.
    m_window->DragStarter = [&](QMimeData *data) {
        ++drags;
        dragged = LocalPaths(data);
        return true;
    };
    select(true, {"r.txt"});
    QWidget *viewport = list(true)->viewport();
    // Row 1 is r.txt, under the parent row.
    const QPoint at = list(true)->visualItemRect(list(true)->item(1)).center();
    auto drag = [&](QPoint delta) {
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, at);
        QMouseEvent move(QEvent::MouseMove, at + delta, viewport->mapToGlobal(at + delta),
            Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        EXPECT_TRUE(testing::WaitUntil([&] { return idle(); }));
        settle();
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, at + delta);
    };
    // The move (3, 3) has a Manhattan length of 6, below the threshold, so no drag starts.
    drag(QPoint(3, 3));
    EXPECT_EQ(drags, 0);
    // (4, 3) gives 4 + 3 = 7, which starts a drag.
    drag(QPoint(4, 3));
    ASSERT_EQ(drags, 1);
    const QStringList first = dragged;
    // 29 s after the staging the same staged paths are reused.
    m_clock.advance(29s);
    drag(QPoint(4, 3));
    EXPECT_EQ(dragged, first) << "reused within 30 s";
    // 29 + 31 = 60 s after the first staging, past 30 s, so the file is staged again.
    m_clock.advance(31s);
    drag(QPoint(4, 3));
    EXPECT_NE(dragged, first) << "staged again after 30 s";
}

TEST_F(FilesWindowTest, DroppedLocalFilesAreUploaded)
{
    const fs::path elsewhere = m_root / "elsewhere";
    write(elsewhere / "drop.txt", "dropped");
    open();
    QWidget *viewport = list(true)->viewport();
    auto *data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString((elsewhere / "drop.txt").string()))});
    // The enter event must be accepted, or the drop would not be delivered.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    // Waits for both the file on the host and the end of the upload.
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(remote() / "drop.txt") && idle(); }));
    EXPECT_EQ(read(remote() / "drop.txt"), "dropped");
    // The events never own the data, so it is freed here after both were sent.
    delete data;
}

QStringList pathsOf(const std::vector<fs::path> &paths)
{
    // Turns filesystem paths into the strings the paste and copy calls take.
    QStringList out;
    for (const fs::path &p : paths)
        out << QString::fromStdString(p.string());
    return out;
}

TEST_F(FilesWindowTest, PasteIntoTheHostStagesTheFilesAndNamesThemOnItsClipboard)
{
    const fs::path a = m_root / "one" / "a.txt";
    const fs::path folder = m_root / "one" / "Folder";
    const fs::path b = m_root / "two" / "b.txt";
    write(a, "a");
    write(folder / "in.txt", "in");
    write(b, "b");
    open(false); // the session window uses the file window without showing it
    auto pasted = testing::Await(m_window->PasteIntoTovrin(pathsOf({a, folder, b})));
    ASSERT_TRUE(pasted.has_value()) << pasted.error().Message();
    EXPECT_TRUE(*pasted);
    // One clipboard entry per pasted item, in the order given.
    const auto &files = m_host->Clipboard.files();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(fs::path(files[0]).filename(), "a.txt");
    EXPECT_EQ(read(files[0]), "a");
    // A folder is staged as a folder with its files inside.
    EXPECT_EQ(read(fs::path(files[1]) / "in.txt"), "in");
    EXPECT_EQ(read(files[2]), "b");
    // The panes show their folders again.
    EXPECT_EQ(m_window->RemoteDirectory(), QStringLiteral("."));
    EXPECT_EQ(m_window->LocalDirectory().toStdString(), m_local.string());
}

TEST_F(FilesWindowTest, PasteIntoTheHostRefusesBeforeStaging)
{
    write(m_root / "x" / "Notes.txt", "1");
    write(m_root / "y" / "NOTES.TXT", "2");
    fs::create_symlink(m_root / "x", m_root / "link");
    std::vector<fs::path> many;
    // 101 files, one more than the limit of 100.
    for (int i = 0; i < 101; ++i) {
        many.push_back(m_root / "many" / ("f" + std::to_string(i)));
        write(many.back(), "");
    }
    open(false);
    const QString choose = QStringLiteral("Wybierz do 100 plików lub folderów o różnych nazwach.");
    struct Row
    {
        QStringList paths;
        QString message;
    };
    // Rows: nothing chosen, too many, names equal but for case, and a symbolic link; each refused
    // before staging.
    const Row rows[] = {
        {{}, choose},
        {pathsOf(many), choose},
        {pathsOf({m_root / "x" / "Notes.txt", m_root / "y" / "NOTES.TXT"}), choose},
        {pathsOf({m_root / "link"}), QStringLiteral("Dowiązania nie są kopiowane.")},
    };
    for (const Row &row : rows) {
        const std::size_t before = m_host->Requests.size();
        auto pasted = testing::Await(m_window->PasteIntoTovrin(row.paths));
        ASSERT_FALSE(pasted.has_value());
        EXPECT_EQ(QString::fromStdString(pasted.error().Message()), row.message);
        // The operation names sent since this row began; none may be a staging request.
        const auto ops = m_host->Ops(before);
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "clipboard-stage"), 0);
        EXPECT_TRUE(m_host->Clipboard.files().empty());
    }
}

TEST_F(FilesWindowTest, CopyFromTheHostPutsItsFilesOnTheLocalClipboard)
{
    write(remote() / "Docs" / "r.txt", "remote r");
    write(remote() / "Tree" / "t.txt", "tree");
    open(false);
    auto version = testing::Await(m_window->ClipboardVersionAsync());
    ASSERT_TRUE(version.has_value());
    // Unchanged since the offset: nothing, and no cache folder.
    auto unchanged = testing::Await(m_window->CopyFromTovrin(*version, 0));
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_FALSE(*unchanged);
    // No cache folder is made when nothing is copied.
    EXPECT_FALSE(fs::exists(TransferCacheRoot().toStdString()));

    // The host's clipboard now names a file and a folder of the remote tree.
    m_host->Clipboard.setFiles(
        {(remote() / "Docs" / "r.txt").string(), (remote() / "Tree").string()});
    // A fake revision of 4 stands in for the process's clipboard for the next calls.
    FakeClipboardRevision revision;
    revision.Value = 4;
    ClipboardRevision::Replace(&revision);
    auto copied = testing::Await(m_window->CopyFromTovrin(*version, 4));
    ASSERT_TRUE(copied.has_value()) << copied.error().Message();
    EXPECT_TRUE(*copied);
    // The file and the folder arrive as two local paths with their contents.
    const QStringList local = LocalPaths(m_clipboard.get());
    ASSERT_EQ(local.size(), 2);
    EXPECT_EQ(read(local[0].toStdString()), "remote r");
    EXPECT_EQ(read((fs::path(local[1].toStdString()) / "t.txt")), "tree");
    EXPECT_EQ(m_window->RemoteDirectory(), QStringLiteral("."));

    // The user copied something else meanwhile: the files come, the clipboard stays.
    m_clipboard.reset();
    // The revision is now 5 while the call still passes 4: the files are fetched but the clipboard
    // is left alone.
    revision.Value = 5;
    auto meanwhile = testing::Await(m_window->CopyFromTovrin(0, 4));
    ASSERT_TRUE(meanwhile.has_value());
    EXPECT_FALSE(*meanwhile);
    EXPECT_EQ(m_clipboard, nullptr);
}

TEST_F(FilesWindowTest, AHostWithoutClipboardFilesAndABusyWindow)
{
    write(remote() / "big.bin", std::string(100000, 'b'));
    // Without the desktop clipboard feature, hello's features list only text editing.
    m_host->Edit = [](Value &answer) {
        if (answer.contains("features"))
            answer["features"] = Value::array({"text-edit-v1"});
    };
    open(false);
    auto version = testing::Await(m_window->ClipboardVersionAsync());
    ASSERT_TRUE(version.has_value());
    // -1 is the version reported when the host has no clipboard files.
    EXPECT_EQ(*version, -1);
    const std::size_t before = m_host->Requests.size();
    // The call ends with false and sends nothing.
    auto copied = testing::Await(m_window->CopyFromTovrin(0, 0));
    ASSERT_TRUE(copied.has_value());
    EXPECT_FALSE(*copied);
    EXPECT_EQ(m_host->Requests.size(), before) << "nothing is sent";
    auto pasted = testing::Await(m_window->PasteIntoTovrin(pathsOf({m_local})));
    ASSERT_FALSE(pasted.has_value());
    EXPECT_EQ(pasted.error().Message(),
        "Zaktualizuj aplikację na zdalnym komputerze, aby wklejać pliki do Eksploratora.");
}

TEST_F(FilesWindowTest, TheWindowDeletedWhileItsDragRunsIsGoneAtOnce)
{
    write(m_local / "a.txt", "a");
    open();
    // The platform's drag runs an event loop of its own; the window is deleted meanwhile (its
    // session window closes, say). The drag is below the deletion on the stack, so a deletion
    // that waited for the window's tasks would never return.
    bool deleted = false;
    bool dragEnded = false;
    m_window->DragStarter = [&](QMimeData *) {
        // A zero timer runs inside the hook's own wait loop, standing for the platform's drag
        // loop, and deletes the window there.
        QTimer::singleShot(0, [&] {
            delete m_window.data();
            deleted = true;
        });
        // The hook returns only once the deletion ran, so a deletion that blocked would make this
        // wait time out.
        const bool ran = testing::WaitUntil([&] { return deleted; });
        dragEnded = true;
        return ran;
    };
    select(false, {"a.txt"});
    QWidget *viewport = list(false)->viewport();
    const QPoint at = list(false)->visualItemRect(list(false)->item(1)).center();
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, at);
    QMouseEvent move(QEvent::MouseMove, at + QPoint(10, 0), viewport->mapToGlobal(at), Qt::NoButton,
        Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(dragEnded);
    // The window is gone by the time the move event returns.
    EXPECT_TRUE(m_window.isNull());
    settle();
}

TEST_F(FilesWindowTest, DeletingTheWindowEndsTheActionsWaitingOnItsQuestions)
{
    write(m_local / "e.txt", "text");
    struct Row
    {
        const char *question;
        FilesWindow::Action (*action)(FilesWindow *window);
    };
    // Rows: the question's objectName with the action that raises it, a new folder or the editor.
    const Row rows[] = {
        {"InputDialog",
            [](FilesWindow *w) -> FilesWindow::Action { return [w] { return w->MkdirAsync(); }; }},
        {"FilesEditor",
            [](FilesWindow *w) -> FilesWindow::Action { return [w] { return w->EditAsync(); }; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.question);
        open();
        // With the hook cleared the window shows its real dialog.
        m_window->InputQuestion = nullptr; // the real dialogs
        select(false, {"e.txt"});
        // The guarded task is kept so the test can see it end after the deletion.
        auto acting = m_window->Guard(row.action(m_window));
        ASSERT_TRUE(testing::WaitUntil([&] { return shownWindow(row.question) != nullptr; }));
        delete m_window.data();
        EXPECT_TRUE(testing::WaitUntil([&] { return acting.isReady(); }))
            << "the action ends after its window";
        // The dialog closes with its window and is not left visible.
        EXPECT_TRUE(testing::WaitUntil([&] { return shownWindow(row.question) == nullptr; }));
    }
}

// The session ends while the context menu is open: the window's deletion runs inside the menu's
// own event loop (or inside the test's hook) and takes the menu, its child, along. Nothing of
// the menu or the window is touched once they are gone (the sanitizers see it).
TEST_F(FilesWindowTest, TheWindowDeletedWhileItsContextMenuIsOpenTakesTheMenuAlong)
{
    write(m_local / "a.txt", "a");
    for (const bool hook : {false, true}) {
        SCOPED_TRACE(hook ? "the test's hook" : "the menu's own loop");
        open();
        select(false, {"a.txt"});
        bool deleted = false;
        // With the hook, the window is deleted synchronously inside the hook that runs as the menu
        // is shown.
        if (hook) {
            m_window->ContextMenuShown = [&](QMenu *) {
                delete m_window.data();
                deleted = true;
            };
        } else {
            // Otherwise a zero timer waits until the menu is the active popup and then asks for
            // deletion, which runs later in the menu's loop.
            QTimer::singleShot(0, [&] {
                deleted = testing::WaitUntil([] {
                    auto *menu = QApplication::activePopupWidget();
                    return menu && menu->objectName() == QLatin1String("FilesContextMenu");
                });
                // As the session's end deletes it: later, from the loop that runs.
                m_window->deleteLater();
            });
        }
        QWidget *viewport = list(false)->viewport();
        const QPoint at = list(false)->visualItemRect(list(false)->item(1)).center();
        // A real context menu event on the viewport, so the menu's own loop runs while the event
        // is sent.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);
        EXPECT_TRUE(deleted);
        EXPECT_TRUE(m_window.isNull()) << "gone while the menu was open";
        // No popup is left behind after the deletion.
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        settle();
    }
}

// The folder chooser answers its action: with the chosen folder, which the local pane then
// shows, or as cancelled when the dialog goes unanswered.
TEST_F(FilesWindowTest, TheFolderChooserAnswersWithItsFolderOrAsCancelled)
{
    fs::create_directories(m_local / "Inne");
    // The canonical path is compared, because the pane reports its folder resolved.
    const QString chosen = q(fs::canonical(m_local / "Inne"));
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "deleted");
        open();
        const QString before = m_window->LocalDirectory();
        auto choosing = m_window->ChooseLocalDirectoryAsync();
        // Guarded, so a dialog freed by the window turns null instead of dangling.
        QPointer<QFileDialog> dialog;
        ASSERT_TRUE(testing::WaitUntil([&] {
            dialog = m_window->findChild<QFileDialog *>();
            return dialog && dialog->isVisible();
        }));
        if (accept) {
            dialog->setDirectory(chosen);
            // Accepting directly works like the dialog's Choose button, without mouse or key
            // events.
            QMetaObject::invokeMethod(dialog.data(), "accept"); // as its Choose button does
        } else {
            // Deleting the dialog leaves it unanswered, which counts as cancelled.
            delete dialog.data();
        }
        auto done = testing::Await(std::move(choosing));
        // Both outcomes end with success; only the accepted case changes the folder.
        EXPECT_TRUE(done) << (done ? "" : done.error().Message());
        EXPECT_EQ(m_window->LocalDirectory(), accept ? chosen : before);
        EXPECT_TRUE(testing::WaitUntil([&] { return dialog.isNull(); })) << "freed";
        delete m_window.data();
    }
}

TEST_F(FilesWindowTest, CtrlCOfFilesGoneSinceTheListingPutsNothingOnTheClipboard)
{
    write(m_local / "a.txt", "a");
    open();
    select(false, {"a.txt"});
    // The file goes after the listing, so the copy names a file that no longer exists.
    fs::remove(m_local / "a.txt");
    key(list(false), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(m_clipboard, nullptr);
    EXPECT_TRUE(m_window->Status().startsWith(QStringLiteral("Nie udało się wykonać operacji. ")))
        << m_window->Status().toStdString();
    EXPECT_EQ(recorded("files", "operation-failed"), 1);
}

TEST_F(FilesWindowTest, APastedLocalCopyIsOnDiskBeforeItReplacesItsTarget)
{
    const fs::path elsewhere = m_root / "elsewhere";
    write(elsewhere / "x.txt", "pasted");
    write(m_local / "x.txt", "old");
    open();
    // The fault injector watches calls made under this folder, given in its canonical form.
    const std::string folder = fs::canonical(m_local).string();
    struct Row
    {
        const char *failing; // the call that fails, or none
        int error;
        const char *status;
    };
    // Rows: each listed call fails once with its errno, and the last row fails nothing and records
    // the calls.
    const Row rows[] = {
        {"fchmod", EPERM, "Nie udało się wykonać operacji. Operation not permitted"},
        {"fsync", EIO, "Nie udało się wykonać operacji. Input/output error"},
        {"close", EIO, "Nie udało się wykonać operacji. Input/output error"},
        {nullptr, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.failing ? row.failing : "none");
        // A fresh injector per row, so a fault never carries over into the next paste.
        testsupport::SystemCallFaults faults(folder);
        if (row.failing)
            faults.FailNext(row.failing, row.error);
        auto *data = new QMimeData;
        data->setUrls(
            {QUrl::fromLocalFile(QString::fromStdString((elsewhere / "x.txt").string()))});
        m_clipboard.reset(data);
        m_overwrite = {"yes"};
        select(false, {});
        key(list(false), Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(m_window->Status().toStdString(), row.status);
        // Every failing row keeps the old file; only the row without a fault replaces it.
        EXPECT_EQ(read(m_local / "x.txt"), row.failing ? "old" : "pasted");
        // No temporary file may be left, whichever call failed.
        for (const auto &item : fs::directory_iterator(m_local))
            EXPECT_FALSE(item.path().filename().string().starts_with(".halcyra-"))
                << "a temporary file is left: " << item.path();
        if (row.failing)
            continue;
        // The temporary file is synced and closed before it is renamed over the target.
        const std::vector<std::string> calls = faults.Calls();
        const auto renamed = std::find_if(calls.begin(), calls.end(),
            [](const std::string &c) { return c.starts_with("rename ") && c.ends_with(" x.txt"); });
        ASSERT_NE(renamed, calls.end());
        // "rename " is 7 characters and " x.txt" 6, so for "rename T x.txt" the middle, T, is the
        // temporary file's name.
        const std::string temporary = renamed->substr(7, renamed->size() - 7 - 6);
        const auto at = [&](const std::string &call) {
            // Finds a call such as "fsync T" by the same temporary name.
            return std::find(calls.begin(), calls.end(), call + " " + temporary);
        };
        EXPECT_LT(at("fsync"), renamed);
        EXPECT_LT(at("close"), renamed);
    }
    // Three failing rows, three records.
    EXPECT_EQ(recorded("files", "operation-failed"), 3);
}

TEST_F(FilesWindowTest, RemoteFoldersOpenByKeyOrDoubleClickAndGoUpFourWays)
{
    write(remote() / "Docs" / "Sub" / "x.txt", "x");
    open();
    // Checks the shown folder and that the latest list request asked for it, then clears the
    // requests for the next step.
    auto at = [&](const char *folder) {
        EXPECT_EQ(m_window->RemoteDirectory().toStdString(), folder);
        const auto lists = sent("list");
        ASSERT_FALSE(lists.empty());
        EXPECT_EQ(lists.back().value("path", ""), folder) << "the folder was listed";
        m_host->Requests.clear();
    };
    auto doubleClick = [&](const QString &name) {
        QListWidget *l = list(true);
        const auto items = l->findItems(name, Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1);
        const QPoint p = l->visualItemRect(items.front()).center();
        // A single click precedes the double click, as a real double click arrives after one.
        QTest::mouseClick(l->viewport(), Qt::LeftButton, Qt::NoModifier, p);
        QTest::mouseDClick(l->viewport(), Qt::LeftButton, Qt::NoModifier, p);
        EXPECT_TRUE(testing::WaitUntil([&] { return idle(); }));
        settle();
    };
    select(true, {"Docs"});
    key(list(true), Qt::Key_Return);
    at("Docs");
    EXPECT_EQ(shown(true), (QStringList {"[..]", "Sub"}));
    doubleClick(QStringLiteral("Sub"));
    at("Docs/Sub");
    EXPECT_EQ(shown(true), (QStringList {"[..]", "x.txt"}));
    // Backspace goes up and selects the parent row.
    key(list(true), Qt::Key_Backspace);
    at("Docs");
    EXPECT_EQ(list(true)->currentRow(), 0);
    // Alt+Up is another way up, from Docs to the root.
    key(list(true), Qt::Key_Up, Qt::AltModifier);
    at(".");
    // The parent row, by Enter and by a double click.
    select(true, {"Docs"});
    // Enter on the keypad opens a folder as Return does.
    key(list(true), Qt::Key_Enter);
    at("Docs");
    select(true, {"[..]"});
    key(list(true), Qt::Key_Return);
    at(".");
    doubleClick(QStringLiteral("Docs"));
    at("Docs");
    doubleClick(QStringLiteral("[..]"));
    at(".");
    // Up from the root stays there; Enter on a file opens nothing.
    key(list(true), Qt::Key_Backspace);
    at(".");
    // A file is added and listed so Return has a file row to act on.
    write(remote() / "f.txt", "f");
    ASSERT_TRUE(testing::Await(m_window->RefreshRemote()));
    m_host->Requests.clear();
    select(true, {"f.txt"});
    key(list(true), Qt::Key_Return);
    // Return on a file sends no list request and the folder stays.
    EXPECT_TRUE(sent("list").empty());
    EXPECT_EQ(m_window->RemoteDirectory(), QStringLiteral("."));
}

TEST_F(FilesWindowTest, ChoosingALocationInTheBoxSwitchesTheHostAndListsItsRoot)
{
    write(remote() / "Docs" / "d.txt", "d");
    // Every answer that carries locations gets one more, so the box offers it last.
    m_host->Edit = [](Value &answer) {
        if (answer.contains("locations"))
            answer["locations"].push_back(Value {{"id", "usb"}, {"name", "Pendrive"}});
    };
    // The location request for that id is answered here with its own root; all other frames go to
    // the real session.
    m_host->Script = [](const Value &frame) -> std::optional<Value> {
        if (frame.value("op", "") == "location" && frame.value("path", "") == "usb")
            return Value {{"protocol", "zr-files-v1"}, {"id", frame.at("id")}, {"ok", true},
                {"root", "E:\\"}};
        return std::nullopt;
    };
    open();
    QComboBox *box = find<QComboBox>("RemoteLocations");
    ASSERT_EQ(box->itemText(box->count() - 1), QStringLiteral("Pendrive"));
    select(true, {"Docs"});
    key(list(true), Qt::Key_Return);
    m_host->Requests.clear();
    box->setFocus();
    // Each Down key moves one entry and waits for the window, until the last location is chosen.
    while (box->currentIndex() < box->count() - 1)
        key(box, Qt::Key_Down);
    ASSERT_GE(m_host->Requests.size(), 2u);
    // The last two requests must be the switch to the location, then a listing of its root.
    const Value &switched = m_host->Requests[m_host->Requests.size() - 2];
    const Value &listed = m_host->Requests.back();
    EXPECT_EQ(switched.value("op", ""), "location");
    EXPECT_EQ(switched.value("path", ""), "usb");
    EXPECT_EQ(listed.value("op", ""), "list");
    EXPECT_EQ(listed.value("path", ""), ".");
    EXPECT_EQ(m_window->RemoteDirectory(), QStringLiteral("."));
    EXPECT_EQ(m_window->LocationRoot(), QStringLiteral("E:\\"));
    EXPECT_TRUE(m_window->RemoteActive());
    // The chosen location is stored in the preferences.
    EXPECT_EQ(DesktopPreferences::Current().RemoteDirectories->Find("111122223333")->Location,
        std::optional<std::string>("usb"));
}

TEST_F(FilesWindowTest, RemoteArchivesAreMadeAndOpenedByTheHost)
{
    write(remote() / "b.txt", "bb");
    write(remote() / "m.txt", "mm");
    write(remote() / "z.txt", "zz");
    write(m_local / "src" / "in.txt", "inside");
    // pack.zip is made locally from src and placed straight in the remote tree for the unpack
    // below.
    ASSERT_TRUE(CreateLocalZip(q(m_local), {QStringLiteral("src")}, q(remote() / "pack.zip")));
    open();
    const QStringList &items = menuItems();
    // Two entries chosen z first: the archive lists them in that order.
    clickInOrder(true, {"z.txt", "b.txt"});
    m_answer = QStringLiteral("Paczka.zip");
    run([this] { return m_window->ArchiveAsync(false); });
    // Several entries suggest a generic archive name.
    EXPECT_EQ(m_suggested.takeLast().toStdString(), "Archiwum.zip");
    EXPECT_EQ(m_questions.takeLast().toStdString(), "Nazwa archiwum");
    auto zips = sent("zip");
    ASSERT_EQ(zips.size(), 1u);
    EXPECT_EQ(zips[0].value("path", ""), "Paczka.zip");
    // The zip request lists the entries in click order.
    EXPECT_EQ(zips[0]["paths"], (Value::array({"z.txt", "b.txt"})));
    EXPECT_TRUE(fs::exists(remote() / "Paczka.zip"));
    EXPECT_TRUE(shown(true).contains("Paczka.zip")) << "the pane is listed again";

    // One entry suggests its own name; an archive unpacks into a folder named after it.
    select(true, {"m.txt"});
    run([this] { return m_window->ArchiveAsync(false); });
    // A single entry suggests its own name plus ".zip".
    EXPECT_EQ(m_suggested.takeLast().toStdString(), "m.txt.zip");
    select(true, {"pack.zip"});
    Q_EMIT list(true)->customContextMenuRequested(QPoint(5, 5));
    EXPECT_TRUE(items.contains(QStringLiteral("Rozpakuj ZIP")));
    m_answer = QStringLiteral("Rozpakowane");
    const std::size_t before = m_host->Requests.size();
    run([this] { return m_window->ArchiveAsync(true); });
    // The unpack suggests the archive's name without ".zip".
    EXPECT_EQ(m_suggested.takeLast().toStdString(), "pack");
    EXPECT_EQ(m_questions.takeLast().toStdString(), "Rozpakuj do folderu");
    auto unzips = sent("unzip", before);
    ASSERT_EQ(unzips.size(), 1u);
    EXPECT_EQ(unzips[0].value("path", ""), "pack.zip");
    EXPECT_EQ(unzips[0].value("target", ""), "Rozpakowane");
    EXPECT_EQ(read(remote() / "Rozpakowane" / "src" / "in.txt"), "inside");
    EXPECT_EQ(m_window->Status().toStdString(), "");

    // Inside a folder the paths are the folder's.
    fs::create_directories(remote() / "Dir");
    write(remote() / "Dir" / "d.txt", "d");
    ASSERT_TRUE(testing::Await(m_window->RefreshRemote()));
    select(true, {"Dir"});
    key(list(true), Qt::Key_Return);
    select(true, {"d.txt"});
    m_answer = QStringLiteral("d.zip");
    run([this] { return m_window->ArchiveAsync(false); });
    zips = sent("zip");
    ASSERT_FALSE(zips.empty());
    // Inside Dir both the archive and its entries are named by paths from the remote root.
    EXPECT_EQ(zips.back().value("path", ""), "Dir/d.zip");
    EXPECT_EQ(zips.back()["paths"], (Value::array({"Dir/d.txt"})));
}

TEST_F(FilesWindowTest, ArchiveNamesAreCheckedAndALocalTargetIsNeverReplaced)
{
    write(remote() / "r.txt", "r");
    write(m_local / "a.txt", "a");
    write(m_local / "b.txt", "b");
    write(m_local / "Taken.zip", "keep");
    open();
    struct Row
    {
        bool remote;
        bool extract;
        const char *answer;
        const char *status;
    };
    // Rows: a reserved name on the host, a colon in a local name, an existing archive, and an
    // unpack target named like an existing file.
    const Row rows[] = {
        {true, false, "CON", "Nie udało się wykonać operacji. Nieprawidłowa nazwa."},
        {false, false, "a:b.zip", "Nie udało się wykonać operacji. Nieprawidłowa nazwa."},
        {false, false, "Taken.zip", "Plik o tej nazwie już istnieje."},
        {false, true, "b.txt", "Plik o tej nazwie już istnieje."},
    };
    int failures = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.answer);
        select(row.remote, {row.remote ? "r.txt" : "a.txt"});
        m_answer = QString::fromUtf8(row.answer);
        const std::size_t before = m_host->Requests.size();
        run([&] { return m_window->ArchiveAsync(row.extract); });
        EXPECT_EQ(m_window->Status().toStdString(), row.status);
        // Each refusal comes before any request reaches the host.
        EXPECT_EQ(m_host->Requests.size(), before) << "nothing is sent";
        // Each refused name is recorded once.
        EXPECT_EQ(recorded("files", "operation-failed"), ++failures);
    }
    EXPECT_EQ(read(m_local / "Taken.zip"), "keep");
    EXPECT_EQ(read(m_local / "b.txt"), "b");
    // A cancelled question ends the action without a word.
    m_answer.reset();
    run([this] { return m_window->ArchiveAsync(false); });
    EXPECT_EQ(m_window->Status().toStdString(), "");

    // The local pane packs the chosen items in their order and unpacks an archive.
    clickInOrder(false, {"b.txt", "a.txt"});
    m_answer = QStringLiteral("Both.zip");
    run([this] { return m_window->ArchiveAsync(false); });
    EXPECT_EQ(m_suggested.takeLast().toStdString(), "Archiwum.zip");
    ASSERT_TRUE(fs::exists(m_local / "Both.zip"));
    EXPECT_TRUE(shown(false).contains("Both.zip"));
    select(false, {"Both.zip"});
    m_answer = QStringLiteral("Out");
    run([this] { return m_window->ArchiveAsync(true); });
    // The local unpack also suggests the archive's name without ".zip".
    EXPECT_EQ(m_suggested.takeLast().toStdString(), "Both");
    EXPECT_EQ(read(m_local / "Out" / "a.txt"), "a");
    EXPECT_EQ(read(m_local / "Out" / "b.txt"), "b");
    EXPECT_EQ(m_window->Status().toStdString(), "");
}

TEST_F(FilesWindowTest, LocalMovesAndRemoteDeletes)
{
    write(m_local / "a.txt", "a");
    write(m_local / "b.txt", "b");
    fs::create_directories(m_local / "Dest");
    write(m_local / "Full" / "b.txt", "other");
    write(remote() / "one.txt", "1");
    write(remote() / "Tree" / "deep" / "t.txt", "t");
    write(remote() / "keep.txt", "k");
    open();
    // A move into a folder named relative to the local folder.
    clickInOrder(false, {"b.txt", "a.txt"});
    // A relative answer is taken from the local pane's folder.
    m_answer = QStringLiteral("Dest");
    key(list(false), Qt::Key_F6);
    // The question starts with the local pane's folder.
    EXPECT_EQ(m_suggested.takeLast().toStdString(), m_local.string()) << "the current folder";
    EXPECT_EQ(read(m_local / "Dest" / "a.txt"), "a");
    EXPECT_EQ(read(m_local / "Dest" / "b.txt"), "b");
    // a.txt and b.txt are gone from the pane; only the two folders stay.
    EXPECT_EQ(shown(false), (QStringList {"[..]", "Dest", "Full"}));
    // The current folder itself moves nothing; an absolute folder works as well.
    m_window->SetLocalFolder(q(m_local / "Dest"));
    ASSERT_TRUE(m_window->RefreshLocal());
    select(false, {"a.txt"});
    m_answer = q(m_local / "Dest");
    key(list(false), Qt::Key_F6);
    EXPECT_EQ(read(m_local / "Dest" / "a.txt"), "a");
    EXPECT_EQ(m_window->Status().toStdString(), "");
    // An existing target is never replaced: the move fails and both files stay.
    select(false, {"b.txt"});
    m_answer = q(m_local / "Full");
    key(list(false), Qt::Key_F6);
    // The move fails with the system's "File exists" text and neither file changes.
    EXPECT_EQ(m_window->Status().toStdString(), "Nie udało się wykonać operacji. File exists");
    EXPECT_EQ(read(m_local / "Full" / "b.txt"), "other");
    EXPECT_EQ(read(m_local / "Dest" / "b.txt"), "b");

    // A remote delete asks once and removes each entry, a folder with its contents.
    m_questions.clear();
    clickInOrder(true, {"one.txt", "Tree"});
    const std::size_t before = m_host->Requests.size();
    key(list(true), Qt::Key_Delete);
    EXPECT_EQ(m_questions, QStringList {QStringLiteral("Usunąć zaznaczone elementy (2)?")});
    const auto removes = sent("remove", before);
    // One remove request per entry, in click order; the folder goes as one request with its
    // contents.
    ASSERT_EQ(removes.size(), 2u);
    EXPECT_EQ(removes[0].value("path", ""), "one.txt");
    EXPECT_EQ(removes[1].value("path", ""), "Tree");
    EXPECT_FALSE(fs::exists(remote() / "one.txt"));
    EXPECT_FALSE(fs::exists(remote() / "Tree"));
    EXPECT_EQ(shown(true), (QStringList {"[..]", "keep.txt"}));
    // A host that refuses: the status says so and the pane keeps the entry.
    m_host->Script = [](const Value &frame) -> std::optional<Value> {
        if (frame.value("op", "") == "remove")
            return Value {{"protocol", "zr-files-v1"}, {"id", frame.at("id")}, {"ok", false},
                {"error", "ACCESS_DENIED"}};
        return std::nullopt;
    };
    select(true, {"keep.txt"});
    key(list(true), Qt::Key_F8);
    EXPECT_EQ(m_window->Status(), QStringLiteral("Nie udało się wykonać operacji. ACCESS_DENIED"));
    EXPECT_TRUE(fs::exists(remote() / "keep.txt"));
}

TEST_F(FilesWindowTest, TheSessionsFileClipboardRecordsItsFailuresOnce)
{
    write(m_local / "a.txt", "a");
    // A host without the desktop clipboard's files.
    m_host->Edit = [](Value &answer) {
        if (answer.contains("features"))
            answer["features"] = Value::array({"text-edit-v1"});
    };
    open(false);
    auto pasted
        = testing::Await(m_view->PasteRemoteFilesAsync(pathsOf({m_local / "a.txt"}), false));
    // The paste returns a value even though the upload failed; the failure shows up only in the
    // log.
    ASSERT_TRUE(pasted.has_value());
    EXPECT_EQ(recorded("clipboard", "upload-failed"), 1);

    // The host's clipboard list fails.
    m_host->Edit = nullptr;
    // A fresh window, with hello's features back to the host's own.
    delete m_window.data();
    open(false);
    // The host's clipboard listing fails with a code.
    m_host->Script = [](const Value &frame) -> std::optional<Value> {
        if (frame.value("op", "") == "clipboard-list")
            return Value {{"protocol", "zr-files-v1"}, {"id", frame.at("id")}, {"ok", false},
                {"error", "UNSUPPORTED"}};
        return std::nullopt;
    };
    auto copying = m_view->CopyRemoteFilesAsync(0);
    ASSERT_TRUE(testing::WaitUntil([&] {
        // Each poll moves the fake clock by 50 ms, so timed steps of the copy can progress.
        m_clock.advance(50ms);
        return copying.isReady();
    }));
    EXPECT_EQ(recorded("clipboard", "download-failed"), 1);
    EXPECT_EQ(recorded("clipboard", "upload-failed"), 1);
    // The session's clipboard failures are recorded under their own component and not as window
    // actions.
    EXPECT_EQ(recorded("files", "operation-failed"), 0) << "no action of the window failed";
}

TEST(TransferCacheTest, OldUnnamedFoldersGoAndLinksAreNotFollowed)
{
    testing::PrivateHome home;
    const auto now = std::chrono::system_clock::now();
    // Makes a cache folder with a file, an optional link, and a modification time set back by age
    // on the folder itself.
    auto made = [&](std::chrono::hours age, const fs::path &link = {}) {
        auto folder = TransferCache();
        EXPECT_TRUE(folder.has_value());
        const fs::path path = folder->toStdString();
        write(path / "f.txt", "x");
        if (!link.empty())
            fs::create_symlink(link, path / "link");
        const auto when = std::chrono::system_clock::to_time_t(now - age);
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return path;
    };
    const fs::path outside = fs::path(home.path()) / "outside";
    write(outside / "keep.txt", "keep");
    // 25 hours old, with a link to a folder outside the cache.
    const fs::path old = made(25h, outside);
    const fs::path young = made(23h);
    // Just as old, but named in the keep list below.
    const fs::path named = made(25h);
    const fs::path other = fs::path(TransferCacheRoot().toStdString()) / "not-a-cache-folder";
    fs::create_directories(other);
    // Only the old unnamed folder is removed: the young one is under the age, the named one is
    // kept, and the other folder has no cache folder's name.
    EXPECT_EQ(CleanTransferCache({QString::fromStdString((named / "f.txt").string())}, now), 1);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(named));
    EXPECT_TRUE(fs::exists(other));
    // The file the link pointed to survives, because the link was removed rather than followed.
    EXPECT_EQ(read(outside / "keep.txt"), "keep");
}

TEST(ClipboardRevisionTest, CountsChangesOfTheClipboardFromOne)
{
    ClipboardRevision &revision = ClipboardRevision::Process();
    // The revision counts from 1, so even an untouched clipboard reports at least 1.
    const std::uint32_t before = revision.Current();
    EXPECT_GE(before, 1u);
    QApplication::clipboard()->setText(QStringLiteral("one"));
    // One change of the clipboard raises the count by exactly one.
    EXPECT_TRUE(testing::WaitUntil([&] { return revision.Current() == before + 1; }));
    FakeClipboardRevision fake;
    fake.Value = 7;
    // While replaced, Process() returns the fake's value; nullptr restores the process's own
    // count.
    ClipboardRevision::Replace(&fake);
    EXPECT_EQ(ClipboardRevision::Process().Current(), 7u);
    ClipboardRevision::Replace(nullptr);
}

} // namespace
} // namespace desktop::files
