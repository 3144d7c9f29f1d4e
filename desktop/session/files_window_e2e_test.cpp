// The file window on a whole session: the real core, the testbed server and a portable host
// whose home is the remote pane. The application runs on a private X server of its own and the
// host on another, so the clipboards are real X clipboards and another X client stands for the
// other program on each desktop.

#include "desktop/files/files_window.h"

#include "desktop/look/appearance.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_e2e.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "internal/platform/file_clipboard.h"
#include "internal/platform/x11_test_support.h"
#include "tests/support/file_channel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

namespace desktop::files {
namespace {

namespace fs = std::filesystem;
using Value = base::json::Value;
using namespace std::chrono_literals;

void write(const fs::path &path, const std::string &bytes)
{
    testing::WriteFile(path.string(), bytes);
}

// 10 MB that differ from the download's: the upload cannot pass by finding the same bytes.
std::string otherBytes()
{
    std::string bytes = testsupport::PseudoRandomBytes(10 * 1024 * 1024);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

class FilesWindowE2eTest : public desktop::testing::SessionE2eTest
{
protected:
    void SetUp() override
    {
        SessionE2eTest::SetUp();
        m_local = m_folder.sub("local");
        DesktopPreferences::Current().LocalDirectory = m_local.string();
    }
    void TearDown() override
    {
        delete m_files.data();
        Appearance::Select(QStringLiteral("auto"));
        SessionE2eTest::TearDown();
    }
    // A session window on a new connection with the file window in its slot, both panes listed.
    void openFiles()
    {
        connectWindow();
        if (HasFatalFailure())
            return;
        openFilesWindow();
    }
    // A new file window in the session's slot (the theme is taken when it is made).
    void openFilesWindow()
    {
        delete m_files.data();
        m_files = new FilesWindow(m_window);
        m_window->FileWindow = m_files.data();
        m_files->show();
        m_files->activateWindow();
        ASSERT_TRUE(testing::WaitUntil(
            [&] { return !m_files->Busy() && !m_files->Hello().Features.empty(); }, 30s))
            << m_files->Status().toStdString();
    }
    QListWidget *list(bool remote) const
    {
        return m_files->findChild<QListWidget *>(
            remote ? QStringLiteral("RemoteList") : QStringLiteral("LocalList"));
    }
    // A left click on the row of a pane that shows name.
    void clickRow(bool remote, const QString &name)
    {
        QListWidget *l = list(remote);
        const auto items = l->findItems(name, Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1) << name.toStdString();
        l->scrollToItem(items.front());
        QTest::mouseClick(
            l->viewport(), Qt::LeftButton, {}, l->visualItemRect(items.front()).center());
        ASSERT_TRUE(items.front()->isSelected());
    }
    // A key on a pane's list, then the window's action to its end.
    void key(bool remote, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::keyClick(list(remote), k, mods);
        EXPECT_TRUE(testing::WaitUntil([&] { return !m_files->Busy(); }, 120s));
    }
    fs::path remoteHome() const { return m_host.home(); }
    // The staging folders the host has made for the desktop clipboard.
    std::size_t stagedFolders() const
    {
        std::size_t count = 0;
        for (const fs::path &folder :
            {remoteHome() / "Halcyra Remote", remoteHome() / "Downloads" / "Halcyra Remote"}) {
            std::error_code ec;
            for (auto it = fs::directory_iterator(folder, ec);
                 !ec && it != fs::directory_iterator(); ++it)
                ++count;
        }
        return count;
    }
    void screenshot(const char *name)
    {
        EXPECT_TRUE(testing::SaveWindowPicture(*m_files, QString::fromLatin1(name)));
    }

    fs::path m_local;
    QPointer<FilesWindow> m_files;
};

TEST_F(FilesWindowE2eTest, TenMegabytesCrossBothWaysThroughThePanes)
{
    const std::string down = testsupport::PseudoRandomBytes(10 * 1024 * 1024);
    const std::string up = otherBytes();
    write(remoteHome() / "big.bin", down);
    write(m_local / "up.bin", up);
    openFiles();
    if (HasFatalFailure())
        return;

    clickRow(true, QStringLiteral("big.bin"));
    key(true, Qt::Key_F5);
    EXPECT_EQ(m_files->Status().toStdString(), "");
    EXPECT_TRUE(testing::ReadFile(m_local / "big.bin") == down);
    EXPECT_TRUE(list(false)->findItems(QStringLiteral("big.bin"), Qt::MatchExactly).size() == 1);

    clickRow(false, QStringLiteral("up.bin"));
    key(false, Qt::Key_F5);
    EXPECT_EQ(m_files->Status().toStdString(), "");
    EXPECT_TRUE(testing::ReadFile(remoteHome() / "up.bin") == up);
    EXPECT_TRUE(list(true)->findItems(QStringLiteral("up.bin"), Qt::MatchExactly).size() == 1);

    // The window as the user sees it, in both themes.
    for (const char *theme : {"light", "dark"}) {
        Appearance::Select(QString::fromLatin1(theme));
        openFilesWindow();
        ASSERT_FALSE(HasFatalFailure());
        clickRow(true, QStringLiteral("up.bin"));
        QTest::qWait(100);
        screenshot(
            std::string_view(theme) == "dark" ? "file-window-session-dark" : "file-window-session");
    }
}

TEST_F(FilesWindowE2eTest, FilesGoBetweenTheDesktopClipboardAndThePanes)
{
    write(m_local / "mine.txt", "moje dane");
    const fs::path elsewhere = m_folder.sub("elsewhere");
    write(elsewhere / "obcy.txt", "z innego programu");
    openFiles();
    if (HasFatalFailure())
        return;
    platform::FileClipboard *other = platform::NewX11FileClipboardForTesting();

    // Ctrl+C on the local pane: the other program reads the file's path. The window answers
    // the other program's request through the event loop, so the reader runs beside it.
    clickRow(false, QStringLiteral("mine.txt"));
    key(false, Qt::Key_C, Qt::ControlModifier);
    auto reading = std::async(std::launch::async, [other] { return other->readFiles(); });
    ASSERT_TRUE(
        testing::WaitUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }, 20s));
    auto copied = reading.get();
    ASSERT_TRUE(copied) << copied.error().describe();
    EXPECT_EQ(*copied, std::vector<std::string> {(m_local / "mine.txt").string()});

    // A file the other program put on the clipboard, from a folder the local pane does not
    // show, pasted onto the remote pane.
    ASSERT_TRUE(other->writeFiles({(elsewhere / "obcy.txt").string()}));
    list(true)->setFocus();
    key(true, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(m_files->Status().toStdString(), "");
    EXPECT_EQ(testing::ReadFile(remoteHome() / "obcy.txt"), "z innego programu");
}

TEST_F(FilesWindowE2eTest, PastingIntoTheHostNamesTheStagedFilesOnItsClipboard)
{
    write(m_local / "a.txt", "pierwszy");
    fs::create_directories(m_local / "folder");
    write(m_local / "folder" / "b.txt", "drugi");
    fs::create_symlink(m_local / "a.txt", m_local / "link");
    write(remoteHome() / "big.bin", testsupport::PseudoRandomBytes(10 * 1024 * 1024));
    openFiles();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(m_files->Hello().Has("clipboard-files-v1"));
    auto hostClipboard = [&] {
        platform::ScopedEnv display;
        display.set("DISPLAY", m_hostDisplay->display());
        return platform::NewX11FileClipboardForTesting()->readFiles();
    };

    // Refused before anything is staged: too many items, two of one name, a link.
    QStringList tooMany;
    for (int i = 0; i < 101; ++i)
        tooMany << QString::fromStdString((m_local / ("f" + std::to_string(i))).string());
    const struct
    {
        const char *what;
        QStringList paths;
        const char *status;
    } refused[] = {
        {"101 items", tooMany, "Wybierz do 100 plików lub folderów o różnych nazwach."},
        {"one name twice",
            {QString::fromStdString((m_local / "a.txt").string()),
                QString::fromStdString((m_local / "folder" / "a.txt").string())},
            "Wybierz do 100 plików lub folderów o różnych nazwach."},
        {"a link", {QString::fromStdString((m_local / "link").string())},
            "Dowiązania nie są kopiowane."},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        auto result = testing::Await(m_files->PasteIntoTovrin(c.paths));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().Message(), c.status);
        EXPECT_EQ(stagedFolders(), 0u);
    }
    EXPECT_TRUE(hostClipboard()->empty()) << "nothing was put on the host's clipboard";

    // Accepted: both go to one new staging folder, which the host's clipboard names.
    auto pasted = testing::Await(m_files->PasteIntoTovrin({
        QString::fromStdString((m_local / "a.txt").string()),
        QString::fromStdString((m_local / "folder").string()),
    }));
    ASSERT_TRUE(pasted.has_value()) << pasted.error().Message();
    EXPECT_TRUE(*pasted);
    EXPECT_EQ(stagedFolders(), 1u);
    auto named = hostClipboard();
    ASSERT_TRUE(named) << named.error().describe();
    ASSERT_EQ(named->size(), 2u);
    EXPECT_EQ(fs::path((*named)[0]).filename(), "a.txt");
    EXPECT_EQ(testing::ReadFile((*named)[0]), "pierwszy");
    EXPECT_EQ(fs::path((*named)[1]).filename(), "folder");
    EXPECT_EQ(testing::ReadFile(fs::path((*named)[1]) / "b.txt"), "drugi");
    EXPECT_EQ(fs::path((*named)[0]).parent_path(), fs::path((*named)[1]).parent_path());

    // A paste while F5 copies is refused; the copy goes on to its end.
    clickRow(true, QStringLiteral("big.bin"));
    QTest::keyClick(list(true), Qt::Key_F5);
    ASSERT_TRUE(m_files->Busy());
    auto during = testing::Await(
        m_files->PasteIntoTovrin({QString::fromStdString((m_local / "a.txt").string())}));
    ASSERT_FALSE(during.has_value());
    EXPECT_EQ(during.error().Message(), "Poczekaj na zakończenie bieżącego transferu.");
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_files->Busy(); }, 120s));
    EXPECT_EQ(m_files->Status().toStdString(), "");
    EXPECT_EQ(fs::file_size(m_local / "big.bin"), 10u * 1024 * 1024);
    EXPECT_EQ(stagedFolders(), 1u);
}

} // namespace
} // namespace desktop::files

int main(int argc, char **argv)
{
    return desktop::testing::RunOnPrivateDisplay(
        argc, argv, [](QApplication &app) { desktop::Appearance::Initialize(&app); });
}
