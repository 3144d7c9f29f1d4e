/*
 * Runs Download, Upload, UploadFile, CopyDirectoryAsync and the two walks against a real host file
 * session whose home is the remote root, with a local folder beside it. Each test drives a
 * transfer to its end through Drive. It then checks file contents and modes on both sides, the
 * operations the peer recorded, and that no local temporary file is left. Where the host cannot
 * fail or change on cue, a script on the peer acts on chosen requests. The host's overwrite
 * answers come from a list the test fills.
 */
#include "desktop/files/transfers.h"

#include "desktop/files/files_test_support.h"
#include "desktop/files/local_files.h"
#include "desktop/shell/ui_text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace desktop::files {
namespace {

using namespace testing;
using sessionfiles::testing::readFile;
using sessionfiles::testing::writeFile;
namespace fs = std::filesystem;

// Transfers between a local folder and the real host file session (its home is the remote
// root), with scripted answers where the host cannot answer on cue.
class TransfersTest : public FilePeerTest
{
protected:
    // Each test starts with an empty local folder that the host's local path box points at. The
    // remote path box keeps the host's starting value, which the folder-copy tests show to be ".".
    void SetUp() override
    {
        FilePeerTest::SetUp();
        m_local = m_base / "local";
        fs::create_directories(m_local);
        m_host = std::make_unique<PlainHost>(*m_channel);
        m_host->Local = q(m_local);
    }

    Outcome<void> download(const QString &name, std::int64_t size)
    {
        return Drive(Download(*m_host, Entry {name, false, size, false, 0, false}), m_clock);
    }
    Outcome<void> upload(const QString &name, std::int64_t size)
    {
        return Drive(Upload(*m_host, Entry {name, false, size, false, 0, false}), m_clock);
    }
    // Collects every entry, at any depth under the local folder, whose name starts with
    // ".halcyra-", the prefix of a download's temporary file; tests expect none once a transfer
    // ends, whether it succeeded or failed.
    std::vector<std::string> localLeftovers() const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(m_local)) {
            if (e.path().filename().string().starts_with(".halcyra-"))
                out.push_back(e.path().string());
        }
        return out;
    }

    fs::path m_local;
    std::unique_ptr<PlainHost> m_host;
};

TEST_F(TransfersTest, ZeroLengthFilesBothWays)
{
    writeFile(m_home / "empty-remote", "");
    ASSERT_TRUE(download(QStringLiteral("empty-remote"), 0));
    // With a listed size of 0 the empty remote file is opened and closed with no read request
    // between.
    EXPECT_EQ(m_peer->Ops(), (std::vector<std::string> {"read-open", "read-close"}));
    EXPECT_EQ(readFile(m_local / "empty-remote"), "");
    struct stat st
    {
    };
    ASSERT_EQ(::stat((m_local / "empty-remote").c_str(), &st), 0);
    // A new file that replaces nothing gets 0666 less the umask; with a umask of 022 that is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~CurrentUmask());

    m_peer->requests.clear();
    writeFile(m_local / "empty-local", "");
    ASSERT_TRUE(upload(QStringLiteral("empty-local"), 0));
    // An empty upload likewise sends begin and finish with no write, and begin carries the size 0.
    EXPECT_EQ(m_peer->Ops(), (std::vector<std::string> {"begin", "finish"}));
    EXPECT_EQ(m_peer->requests.front()["size"], 0);
    EXPECT_EQ(readFile(m_home / "empty-local"), "");
}

TEST_F(TransfersTest, FilesTravelInFullChunksBothWays)
{
    // 100000 bytes are 3 full chunks of 32768 (98304) and a last one of 1696, hence four reads.
    std::string content(100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 % 251);
    writeFile(m_home / "big.bin", content);
    ASSERT_TRUE(download(QStringLiteral("big.bin"), 100000));
    EXPECT_EQ(readFile(m_local / "big.bin"), content);
    EXPECT_EQ(m_peer->Ops(),
        (std::vector<std::string> {"read-open", "read", "read", "read", "read", "read-close"}));
    // Progress ends at 100 once all 100000 bytes are written.
    EXPECT_EQ(m_host->Progress.back(), 100);

    m_peer->requests.clear();
    m_host->SetRemoteFolder(QStringLiteral("up"));
    fs::create_directories(m_home / "up");
    ASSERT_TRUE(upload(QStringLiteral("big.bin"), 100000));
    EXPECT_EQ(readFile(m_home / "up" / "big.bin"), content);
    // The last 1696 bytes give ceil(1696/3)×4 = 566×4 = 2264 characters.
    std::vector<std::size_t> chunks;
    for (const Value &r : m_peer->requests) {
        if (r["op"] == "write")
            chunks.push_back(r["data"].get<std::string>().size());
    }
    // 32768 bytes are 43692 Base64 characters.
    EXPECT_EQ(chunks, (std::vector<std::size_t> {43692, 43692, 43692, 2264}));
    // The remote path joins the remote path box and the name: "up" and "big.bin" give
    // "up/big.bin".
    EXPECT_EQ(m_peer->requests.front()["path"], "up/big.bin");
    EXPECT_TRUE(localLeftovers().empty());
}

TEST_F(TransfersTest, OverwriteAnswersAndAllBelongsToOneOperation)
{
    writeFile(m_home / "a", "remote a");
    writeFile(m_home / "b", "remote b");
    struct Case
    {
        const char *name;
        std::vector<OverwriteChoice> answers;
        bool ok;
        const char *a;
        const char *b;
        std::size_t asked;
    };
    // Each case gives the answers in the order asked, whether the pair succeeds, the contents of a
    // and b afterwards and how many questions were asked. After All no second question comes;
    // after Cancel the second download never starts.
    const Case cases[] = {
        {"no", {OverwriteChoice::No, OverwriteChoice::No}, true, "local a", "local b", 2},
        {"yes", {OverwriteChoice::Yes, OverwriteChoice::No}, true, "remote a", "local b", 2},
        {"all", {OverwriteChoice::All}, true, "remote a", "remote b", 1},
        {"cancel", {OverwriteChoice::Cancel}, false, "local a", "local b", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(m_local / "a", "local a");
        writeFile(m_local / "b", "local b");
        ::chmod((m_local / "a").c_str(), 0640);
        m_host->Answers = c.answers;
        m_host->Asked.clear();
        m_peer->requests.clear();
        // Both downloads share one Operation, so an All given for a covers b; a failed first
        // download returns before b is asked about.
        auto both = [](PlainHost &host) -> QCoro::Task<Outcome<void>> {
            OverwritePolicy::Operation operation(host.Overwrite);
            auto first
                = co_await Download(host, Entry {QStringLiteral("a"), false, 8, false, 0, false});
            if (!first)
                co_return first;
            co_return co_await Download(
                host, Entry {QStringLiteral("b"), false, 8, false, 0, false});
        };
        auto result = Drive(both(*m_host), m_clock);
        EXPECT_EQ(bool(result), c.ok);
        if (!result) {
            EXPECT_EQ(result.error().Kind(), FailureKind::Canceled);
        }
        EXPECT_EQ(readFile(m_local / "a"), c.a);
        EXPECT_EQ(readFile(m_local / "b"), c.b);
        EXPECT_EQ(m_host->Asked.size(), c.asked);
        // The replaced file keeps its mode; "all" is gone once the operation ended.
        struct stat st
        {
        };
        ASSERT_EQ(::stat((m_local / "a").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_FALSE(m_host->Overwrite.All());
        // Two No answers leave no request at all, so the question comes before anything is sent to
        // the host.
        if (std::string(c.name) == "no") {
            EXPECT_TRUE(m_peer->requests.empty());
        }
    }
    EXPECT_TRUE(localLeftovers().empty());
}

TEST_F(TransfersTest, ALocalTargetChangedDuringTheDownloadIsAConflict)
{
    // 70000 bytes take three reads, so the target can be changed after the download has begun and
    // before it ends.
    writeFile(m_home / "doc", std::string(70000, 'r'));
    struct Case
    {
        const char *name;
        std::function<void(const fs::path &)> change;
    };
    const Case cases[] = {
        {"rewritten", [](const fs::path &p) { writeFile(p, "changed by someone"); }},
        {"removed", [](const fs::path &p) { fs::remove(p); }},
        {"replaced",
            [](const fs::path &p) {
                writeFile(p.string() + ".new", "local");
                fs::rename(p.string() + ".new", p);
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = m_local / "doc";
        writeFile(target, "local");
        // Answering Yes lets the download set out to replace the target; only the check for a
        // changed target can still stop it.
        m_host->Answers = {OverwriteChoice::Yes};
        bool changed = false;
        // The change runs once, when the first read request arrives; the script returns no reply
        // of its own.
        m_peer->script = [&](const Value &r) -> std::optional<Value> {
            if (r["op"] == "read" && !changed) {
                changed = true;
                c.change(target);
            }
            return std::nullopt;
        };
        auto result = download(QStringLiteral("doc"), 70000);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), "CONFLICT");
        // The target is left as the change made it and never becomes the 70000-byte download.
        EXPECT_NE(readFile(target).size(), 70000u);
        EXPECT_TRUE(localLeftovers().empty());
        // The remote file is still closed after the conflict.
        EXPECT_EQ(m_peer->Ops().back(), "read-close");
    }
}

TEST_F(TransfersTest, AFileThatShrankOrGrewSinceItWasListedFails)
{
    struct Case
    {
        const char *name;
        std::size_t now;
        std::int64_t listed;
    };
    // Each listed size differs from the file's size now: "grew from 65536" lists exactly two full
    // chunks while the file holds 10 bytes more, and "grew from 0" lists an empty file that now
    // holds 5 bytes.
    const Case cases[] = {
        {"shrank", 50, 100},
        {"grew from 65536", 65546, 65536},
        {"grew from 0", 5, 0},
        {"grew", 200, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(m_home / "moving", std::string(c.now, 'm'));
        auto result = download(QStringLiteral("moving"), c.listed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Kind(), FailureKind::InputOutput);
        // Each fails as an input/output error, and neither the target nor a temporary file is
        // left.
        EXPECT_EQ(result.error().Message(), "");
        EXPECT_FALSE(fs::exists(m_local / "moving"));
        EXPECT_TRUE(localLeftovers().empty());
    }
}

TEST_F(TransfersTest, ABadChunkFailsTheDownload)
{
    writeFile(m_home / "f", std::string(40000, 'f'));
    struct Case
    {
        const char *name;
        std::string data;
    };
    // Every read is answered with this data: nothing, 54000 Base64 characters (40500 bytes, more
    // than the 40000 listed), or text that is not Base64.
    const Case cases[] = {
        {"empty", ""},
        {"past the size", std::string(54000, 'A')},
        {"not Base64", "***"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_peer->script = [&](const Value &r) -> std::optional<Value> {
            if (r["op"] != "read")
                return std::nullopt;
            Value v = Value::object();
            v["data"] = c.data;
            return FilePeer::Reply(r, v);
        };
        auto result = download(QStringLiteral("f"), 40000);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), "");
        EXPECT_FALSE(fs::exists(m_local / "f"));
        EXPECT_TRUE(localLeftovers().empty());
    }
}

TEST_F(TransfersTest, AFailedWriteIsCancelledOnTheHost)
{
    writeFile(m_local / "up.bin", std::string(70000, 'u'));
    // 70000 bytes take three writes (32768, 32768, 4464). The second is refused, so no third write
    // is sent and the upload ends with cancel.
    int writes = 0;
    m_peer->script = [&](const Value &r) -> std::optional<Value> {
        if (r["op"] == "write" && ++writes == 2)
            return FilePeer::Error(r, "TRANSFER_FAILED");
        return std::nullopt;
    };
    auto result = upload(QStringLiteral("up.bin"), 70000);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "TRANSFER_FAILED");
    EXPECT_EQ(m_peer->Ops(), (std::vector<std::string> {"begin", "write", "write", "cancel"}));
    // The cancelled upload leaves no file under the target name on the host.
    EXPECT_FALSE(fs::exists(m_home / "up.bin"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TransfersTest, UploadRefusesLinksAndUploadsFilesByPath)
{
    writeFile(m_base / "elsewhere.txt", "outside the pane");
    // A link in the local folder that points outside it is refused before any request is sent.
    fs::create_symlink(m_base / "elsewhere.txt", m_local / "link");
    auto link = upload(QStringLiteral("link"), 0);
    ASSERT_FALSE(link);
    EXPECT_TRUE(m_peer->requests.empty());

    // UploadFile takes any local path and a new remote name; 16 is the content's length.
    auto byPath
        = Drive(UploadFile(*m_host, q(m_base / "elsewhere.txt"), QStringLiteral("pasted.txt"), 16),
            m_clock);
    ASSERT_TRUE(byPath);
    EXPECT_EQ(readFile(m_home / "pasted.txt"), "outside the pane");
}

TEST_F(TransfersTest, FolderTreesCopyBothWaysAndThePathBoxesComeBack)
{
    // The tree has two levels with a file in each and an empty folder; the remote target already
    // has an A holding a file of its own, which the copy keeps.
    put(m_local / "A" / "B" / "c.txt", "c");
    put(m_local / "A" / "d.txt", "d");
    fs::create_directories(m_local / "A" / "empty");
    fs::create_directories(m_home / "dest" / "A");
    put(m_home / "dest" / "A" / "kept.txt", "kept");
    m_host->SetRemoteFolder(QStringLiteral("dest"));
    ASSERT_TRUE(
        Drive(CopyDirectoryAsync(*m_host, Entry {QStringLiteral("A"), true}, false), m_clock));
    EXPECT_EQ(readFile(m_home / "dest" / "A" / "B" / "c.txt"), "c");
    EXPECT_EQ(readFile(m_home / "dest" / "A" / "d.txt"), "d");
    EXPECT_EQ(readFile(m_home / "dest" / "A" / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(m_home / "dest" / "A" / "empty"));
    // Both path boxes show what they showed before the copy.
    EXPECT_EQ(m_host->RemoteFolder(), QStringLiteral("dest"));
    EXPECT_EQ(m_host->LocalFolder(), q(m_local));

    m_host->SetLocalFolder(q(m_local / "back"));
    fs::create_directories(m_local / "back");
    ASSERT_TRUE(
        Drive(CopyDirectoryAsync(*m_host, Entry {QStringLiteral("A"), true}, true), m_clock));
    EXPECT_EQ(readFile(m_local / "back" / "A" / "B" / "c.txt"), "c");
    // Copying back brings kept.txt as well, since the remote A now holds it.
    EXPECT_EQ(readFile(m_local / "back" / "A" / "kept.txt"), "kept");
    EXPECT_EQ(m_host->LocalFolder(), q(m_local / "back"));
    EXPECT_EQ(m_host->RemoteFolder(), QStringLiteral("dest"));

    // A remote file where the folder should go: the peer's error, the boxes still restored.
    put(m_home / "file-not-folder" / "A", "x");
    // Here the remote A is a file, so the upload cannot make the folder; it fails, and the remote
    // path box is still restored.
    m_host->SetRemoteFolder(QStringLiteral("file-not-folder"));
    m_host->SetLocalFolder(q(m_local));
    auto clash
        = Drive(CopyDirectoryAsync(*m_host, Entry {QStringLiteral("A"), true}, false), m_clock);
    ASSERT_FALSE(clash);
    EXPECT_EQ(m_host->RemoteFolder(), QStringLiteral("file-not-folder"));
}

TEST_F(TransfersTest, ClosingTheWindowStopsAFolderCopy)
{
    put(m_local / "A" / "one.txt", "1");
    put(m_local / "A" / "two.txt", "2");
    // The channel is closed when the first folder is to be made, so the copy stops as a
    // cancellation, no file reaches the host and both boxes are restored.
    m_peer->script = [&](const Value &r) -> std::optional<Value> {
        if (r["op"] == "mkdir")
            m_channel->Close();
        return std::nullopt;
    };
    auto result
        = Drive(CopyDirectoryAsync(*m_host, Entry {QStringLiteral("A"), true}, false), m_clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Kind(), FailureKind::Canceled);
    EXPECT_FALSE(fs::exists(m_home / "A" / "one.txt"));
    EXPECT_EQ(m_host->RemoteFolder(), QStringLiteral("."));
    EXPECT_EQ(m_host->LocalFolder(), q(m_local));
}

TEST_F(TransfersTest, LocalWalkLimitsAndLinksFailBeforeAnythingMoves)
{
    const fs::path wide = m_local / "wide";
    fs::create_directories(wide);
    // 9999 files plus the folder itself are 10000 items and pass; one more file makes the walk
    // fail.
    for (int i = 0; i < 9999; ++i)
        writeFile(wide / ("f" + std::to_string(i)), "");
    std::vector<TransferItem> items;
    ASSERT_TRUE(WalkLocal(q(m_local), QStringLiteral("wide"), 0, items));
    EXPECT_EQ(items.size(), 10000u);
    writeFile(wide / "one-more", "");
    items.clear();
    auto tooWide = WalkLocal(q(m_local), QStringLiteral("wide"), 0, items);
    ASSERT_FALSE(tooWide);
    EXPECT_EQ(tooWide.error().Message(), text("Zbyt wiele elementów."));

    fs::path deep = m_local / "deep";
    // "deep" with 64 nested folders named d is 65 items and passes; one more level fails.
    for (int i = 0; i < 64; ++i)
        deep /= "d";
    fs::create_directories(deep);
    items.clear();
    ASSERT_TRUE(WalkLocal(q(m_local), QStringLiteral("deep"), 0, items));
    EXPECT_EQ(items.size(), 65u);
    fs::create_directories(deep / "d");
    items.clear();
    EXPECT_FALSE(WalkLocal(q(m_local), QStringLiteral("deep"), 0, items));

    struct Case
    {
        const char *name;
        std::function<void(const fs::path &)> make;
        const char *message;
    };
    // A link anywhere in the tree and a device name such as CON each fail with their message, and
    // CopyDirectoryAsync sends no request even though the tree also holds an ordinary file.
    const Case cases[] = {
        {"link", [&](const fs::path &p) { fs::create_symlink(m_base, p / "link"); },
            "Dowiązanie: wybierz folder docelowy bezpośrednio."},
        {"device name", [](const fs::path &p) { writeFile(p / "CON", ""); },
            "Nieprawidłowa nazwa."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = m_local / c.name;
        put(tree / "first.txt", "1");
        c.make(tree);
        m_peer->requests.clear();
        auto result = Drive(
            CopyDirectoryAsync(*m_host, Entry {QString::fromUtf8(c.name), true}, false), m_clock);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), text(c.message));
        EXPECT_TRUE(m_peer->requests.empty());
    }
}

// A remote tree served page by page by a script.
TEST_F(TransfersTest, RemoteWalkLimitsAndNamesFailBeforeAnythingIsWritten)
{
    struct Case
    {
        const char *name;
        std::size_t files;
        int depth;
        const char *badName;
        std::optional<const char *> message;
    };
    // The limits match the local walk: 9999 files plus R pass and 10000 fail, 64 levels pass and
    // 65 fail with the item-limit message, and a bad name as the second file fails.
    const Case cases[] = {
        {"10000 items", 9999, 0, nullptr, std::nullopt},
        {"10001 items", 10000, 0, nullptr, "Zbyt wiele elementów."},
        {"depth 64", 0, 64, nullptr, std::nullopt},
        {"depth 65", 0, 65, nullptr, "Zbyt wiele elementów."},
        {"device name", 3, 0, "CON", "Nieprawidłowa nazwa."},
        {"trailing dot", 3, 0, "name.", "Nieprawidłowa nazwa."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The script serves the tree R. A path's level is its count of '/'; above the case's depth
        // each folder lists one subfolder d. At the bottom it lists the files 1000 per page,
        // marking every page but the last as truncated, with the offset of the next.
        m_peer->script = [&](const Value &r) -> std::optional<Value> {
            if (r["op"] != "list")
                return FilePeer::Reply(r);
            const std::string path = r["path"];
            const int level = static_cast<int>(std::count(path.begin(), path.end(), '/'));
            const std::size_t offset = r.value("offset", 0);
            Value v = Value::object();
            v["entries"] = Value::array();
            if (level < c.depth) {
                v["entries"].push_back({{"name", "d"}, {"directory", true}, {"size", 0}});
                return FilePeer::Reply(r, v);
            }
            const std::size_t end = std::min<std::size_t>(offset + 1000, c.files);
            for (std::size_t i = offset; i < end; ++i) {
                const std::string name = c.badName && i == 1 ? c.badName : "f" + std::to_string(i);
                v["entries"].push_back({{"name", name}, {"directory", false}, {"size", 1}});
            }
            if (end < c.files) {
                v["truncated"] = true;
                v["next"] = end;
            }
            return FilePeer::Reply(r, v);
        };
        std::vector<TransferItem> items;
        auto walked = Drive(
            WalkRemote(*m_channel, QStringLiteral("."), QStringLiteral("R"), 0, items), m_clock);
        EXPECT_EQ(bool(walked), !c.message);
        if (c.message) {
            EXPECT_EQ(walked.error().Message(), text(*c.message));
        }
    }
    // The walks only read, so nothing reached the local folder.
    EXPECT_TRUE(fs::is_empty(m_local));
}

} // namespace
} // namespace desktop::files
