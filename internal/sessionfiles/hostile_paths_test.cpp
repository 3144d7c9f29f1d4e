// Every operation that takes a path, against paths and trees built to reach outside the
// location or to trip up the host: each is refused with its code and nothing is touched. Run
// both with openat2 and with the element-by-element walk used where openat2 is missing.

#include "internal/sessionfiles/test_support.h"

#include "internal/base/crypto.h"

#include <minizip/zip.h>
#include <sys/sysmacros.h>

namespace sessionfiles {
namespace {

using namespace testing;

// Each path-taking operation under test, either as the path it takes or as its second path. The
// order indexes both kOpNames and every letter string below.
enum Op {
    List,
    ReadOpen,
    Begin,
    BeginOverwrite,
    MakeFolder,
    Remove,
    MoveFrom,
    MoveTo,
    ZipDestination,
    ZipItem,
    UnzipArchive,
    UnzipTarget,
    Edit,
    EditBegin,
    OpCount
};

// Names per Op, in the same order, used only to label failures in traces.
const char *const kOpNames[]
    = {"list", "read-open", "begin", "begin overwrite", "mkdir", "remove", "move from", "move to",
        "zip destination", "zip item", "unzip archive", "unzip target", "edit", "edit-begin"};

// One letter per operation, in the order of Op: I INVALID_REQUEST, T TRANSFER_FAILED, E EXISTS,
// A ACCESS_DENIED, . success.
std::string codeOf(char c)
{
    switch (c) {
    case 'I':
        return "INVALID_REQUEST";
    case 'T':
        return "TRANSFER_FAILED";
    case 'E':
        return "EXISTS";
    case 'A':
        return "ACCESS_DENIED";
    default:
        return "";
    }
}

// A path rejected by validation alone: INVALID_REQUEST everywhere, except that the zip item list,
// the unzip target and edit-begin answer TRANSFER_FAILED.
constexpr const char *kInvalidText = "IIIIIIIIITITIT";
constexpr const char *kUnresolvable = "TTTTTTTTTTTTTT";
// For a final link leading outside, each operation answers with its own code. Remove (index 5)
// succeeds because it deletes the link itself. Move from (index 6) is denied because only regular
// files and folders may be renamed.
constexpr const char *kFinalLinkOut = "TIEEE.AEETTEIT";
constexpr const char *kNotAPlainFile = "IIEEE.AEEATEIT";

class HostilePathsTest : public SessionTest, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        // true forces the element-by-element walk instead of openat2, so each test runs under both
        // resolutions.
        setWalkOnlyForTesting(GetParam());
    }
    void TearDown() override
    {
        // Restored before the base teardown so that tests after this suite resolve normally.
        setWalkOnlyForTesting(false);
        SessionTest::TearDown();
    }

    void buildTree()
    {
        // The session keeps the location's folder open, so it is dropped before the tree is
        // removed. The next call then opens the rebuilt home.
        m_session.reset();
        fs::remove_all(m_home);
        fs::create_directories(m_home / "dir");
        writeFile(m_home / "file.txt", "inside");
        writeFile(m_home / "dir" / "inner.txt", "inner");
        // The links reach outside in three ways: up through "..", by absolute path, and by
        // relative path. loop and loopa/loopb are links that never resolve.
        fs::create_directory_symlink("..", m_home / "up");
        fs::create_directory_symlink(m_outside, m_home / "abs");
        fs::create_directory_symlink("../outside", m_home / "rel_out");
        fs::create_symlink(m_outside / "secret.txt", m_home / "abs_file");
        fs::create_symlink("loop", m_home / "loop");
        fs::create_symlink("loopb", m_home / "loopa");
        fs::create_symlink("loopa", m_home / "loopb");
        // A second name of the outside secret.txt, made with link(2) rather than a symlink.
        ASSERT_EQ(::link((m_outside / "secret.txt").c_str(), (m_home / "hard").c_str()), 0);
        ASSERT_EQ(::mkfifo((m_home / "fifo").c_str(), 0600), 0);
        // Creating a device node needs root, so "dev" is only built, and only tested, when running
        // as root.
        if (::geteuid() == 0) {
            ASSERT_EQ(::mknod((m_home / "dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        }
        // a.zip holds a single entry "x", the archive used by UnzipTarget, so that case tests only
        // the target path.
        zipFile zip = zipOpen64((m_home / "a.zip").c_str(), APPEND_STATUS_CREATE);
        ASSERT_NE(zip, nullptr);
        zip_fileinfo info {};
        ASSERT_EQ(
            zipOpenNewFileInZip(zip, "x", &info, nullptr, 0, nullptr, 0, nullptr, 0, 0), ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, "x", 1), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
        ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
    }

    Request requestFor(Op op, const std::string &path)
    {
        switch (op) {
        case List:
            return request("list", path);
        case ReadOpen:
            return request("read-open", path);
        case Begin:
        case BeginOverwrite: {
            Request r = request("begin", path);
            r.size = 1;
            r.overwrite = op == BeginOverwrite;
            return r;
        }
        case MakeFolder:
            return request("mkdir", path);
        case Remove:
            return request("remove", path);
        case MoveFrom: {
            Request r = request("move", path);
            r.target = "moved";
            return r;
        }
        case MoveTo: {
            // file.txt exists, so MoveTo fails on the target rather than on the source.
            Request r = request("move", "file.txt");
            r.target = path;
            return r;
        }
        case ZipDestination: {
            Request r = request("zip", path);
            r.paths = {"file.txt"};
            return r;
        }
        case ZipItem: {
            Request r = request("zip", "o.zip");
            r.paths = {path};
            return r;
        }
        case UnzipArchive: {
            Request r = request("unzip", path);
            r.target = "out";
            return r;
        }
        case UnzipTarget: {
            Request r = request("unzip", "a.zip");
            r.target = path;
            return r;
        }
        case Edit: {
            Request r = request("edit", path);
            // "outside" is the content of the outside secret.txt. An edit that did reach that file
            // would match this hash and would not be refused for a stale hash.
            r.expected = base::Sha256Hex("outside");
            r.data = "x";
            return r;
        }
        case EditBegin: {
            Request r = request("edit-begin", path);
            r.expected = base::Sha256Hex("outside");
            r.size = 1;
            return r;
        }
        case OpCount:
            break;
        }
        // Reached only for OpCount, which is never requested.
        return {};
    }
};

TEST_P(HostilePathsTest, RefusedWithTheirCodeAndNothingTouched)
{
    const struct
    {
        std::string path;
        const char *codes;
    } cases[] = {
        {"../outside/secret.txt", kInvalidText},
        {"/etc/passwd", kInvalidText},
        {"dir/../../outside", kInvalidText},
        {"\xff\xfe", kInvalidText},
        {"dir\\..\\..\\outside", kInvalidText},
        {std::string(1025, 'p'), kInvalidText},
        {"up/outside/secret.txt", kUnresolvable},
        {"abs/secret.txt", kUnresolvable},
        {"rel_out/secret.txt", kUnresolvable},
        {"loopa/x", kUnresolvable},
        {std::string(300, 'n'), kUnresolvable},
        {"abs_file", kFinalLinkOut},
        {"loop", kFinalLinkOut},
        {"fifo", kNotAPlainFile},
        {"dev", kNotAPlainFile},
    };
    buildTree();
    const auto home = snapshot(m_home);
    const auto outside = snapshot(m_outside);
    for (const auto &c : cases) {
        if (c.path == "dev" && ::geteuid() != 0)
            continue;
        for (int op = 0; op < OpCount; ++op) {
            // Paths are cut to 40 characters so the 1025- and 300-character cases keep the trace
            // readable.
            SCOPED_TRACE(std::string(kOpNames[op]) + " " + c.path.substr(0, 40));
            const std::string expected = codeOf(c.codes[op]);
            EXPECT_CODE(call(requestFor(static_cast<Op>(op), c.path)), expected);
            // The outside tree must never change, even when the operation succeeded.
            EXPECT_EQ(snapshot(m_outside), outside);
            // No partial or temporary files may remain after any operation, successful or not.
            EXPECT_TRUE(leftovers().empty());
            const auto now = snapshot(m_home);
            // Home is compared only for refusals, because a success such as removing a link
            // legitimately changes it.
            if (!expected.empty()) {
                EXPECT_EQ(now, home);
            }
            // Only an operation that succeeded (removing a link) changed the tree.
            if (now != home)
                buildTree();
        }
    }
}

// A second name of a file outside the location is the user's own file under another name: it is
// listed, read and replaced like any file, and whatever an operation does to it, the other name
// keeps its content.
TEST_P(HostilePathsTest, SecondNameWorksLikeAnyFileAndNeverChangesTheOther)
{
    // For "hard": listing a file is invalid, and read-open, begin overwrite, remove and the edits
    // succeed. Edits succeed because their expected hash matches the shared content "outside".
    // Creating under a taken name answers EXISTS, and unzipping a non-archive answers
    // TRANSFER_FAILED.
    constexpr const char *kSecondName = "I.E.E..EE.TE..";
    buildTree();
    const auto outside = snapshot(m_outside);
    for (int op = 0; op < OpCount; ++op) {
        SCOPED_TRACE(kOpNames[op]);
        // Each operation starts from a fresh session, so an earlier open read or upload cannot
        // affect it.
        m_session.reset();
        EXPECT_CODE(call(requestFor(static_cast<Op>(op), "hard")), codeOf(kSecondName[op]));
        m_session.reset(); // ends an upload or edit left open
        EXPECT_EQ(snapshot(m_outside), outside);
        EXPECT_TRUE(leftovers().empty());
        // Rebuilt after every operation, because remove or an overwrite changed "hard".
        buildTree();
    }
    // A read gives the file's content.
    m_session.reset();
    Request open = request("read-open", "hard");
    ASSERT_TRUE(call(open).ok);
    const Response read = call(request("read"));
    EXPECT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.data, "outside");
}

INSTANTIATE_TEST_SUITE_P(Resolution, HostilePathsTest, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool> &info) {
        // false runs with openat2 and true forces the walk.
        return info.param ? std::string("WalkOnly") : std::string("Openat2");
    });

} // namespace
} // namespace sessionfiles
