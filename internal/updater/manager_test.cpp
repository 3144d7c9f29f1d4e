// The update manager against the testbed server over HTTPS, in process: what a download leaves
// on disk, its progress, the faults of the download's body, and the check of the staged file.

#include "internal/updater/manager.h"

#include "internal/base/crypto.h"
#include "internal/net/http_client.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/service_manager_fake.h"
#include "testbed/server/server_test_support.h"

#include "testbed_keys.h"

#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace updater {
namespace {

using base::json::Value;
namespace fs = std::filesystem;

// Each test starts its own testbed HTTPS server and gets a manager set up as build 62. Its
// Directory lies inside a fresh temporary folder and does not exist yet, so the tests can see
// which downloads create it.
class ManagerTest : public testbed::testing::ServerFixture
{
protected:
    void SetUp() override
    {
        testbed::ServerOptions options;
        options.certificateFile = QStringLiteral(HALCYRA_TESTBED_KEY_DIR "/server_cert.pem");
        options.keyFile = QStringLiteral(HALCYRA_TESTBED_KEY_DIR "/server_key.pem");
        options.catalogKeyFile = QStringLiteral(HALCYRA_TEST_CATALOG_KEY_FILE);
        startServer(options);
        // The fixture's client trusts the test CA so that it can reach the testbed over TLS. The
        // manager is given this client through HTTP instead of making its own.
        ASSERT_TRUE(client.setRootCertificatesFile(QStringLiteral(HALCYRA_TEST_CA_FILE)));
        manager.Origin = origin;
        manager.CurrentBuild = 62;
        manager.Directory = dir.path().toStdString() + "/HalcyraRemote/updates";
        manager.HTTP = &client;
    }

    // Progress is cleared first, so after each call it holds only that download's reports. With a
    // build, DownloadBuild is used, which may pick an older release; without one, Download takes
    // the current release. The empty token is never canceled.
    base::Status download(std::optional<std::int64_t> build = std::nullopt)
    {
        progress.clear();
        auto record
            = [this](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
        if (build)
            return QCoro::waitFor(manager.DownloadBuild({}, *build, record));
        return QCoro::waitFor(manager.Download({}, record));
    }

    // The error_code overload turns a missing Directory into an empty list instead of an
    // exception. DigestsThatCannotMatchFailAfterTheBody relies on this after it deletes the whole
    // Directory.
    std::vector<fs::path> releaseFolders() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(manager.Directory, ec))
            out.push_back(entry.path());
        return out;
    }

    // Replaces the testbed's release list for linux-amd64. Later Check, Versions and downloads see
    // only these entries, as BuildsAreChosenAgainstTheRunningOne shows with an empty list.
    void setReleases(const Value &releases)
    {
        control("POST", "releases", {{"platform", "linux-amd64"}, {"releases", releases}});
    }

    QTemporaryDir dir;
    net::HttpClient client;
    Manager manager;
    // One (done, total) pair for each progress call, in order.
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

TEST_F(ManagerTest, ADownloadIsStagedPrivatelyWithItsRecord)
{
    // Build 63 is newer than the running 62, so it is the one offered. Build 61 is older history.
    setReleases(Value::array({{{"version", "0.4.4"}, {"build", 63}, {"size", 300000}},
        {{"version", "0.4.2"}, {"build", 61}, {"size", 2048}}}));
    auto check = QCoro::waitFor(manager.Check({}));
    ASSERT_TRUE(check) << check.error().describe();
    EXPECT_TRUE(check->available);
    EXPECT_EQ(check->build, 63);
    EXPECT_EQ(check->size, 300000);

    ASSERT_TRUE(download());
    // The first piece reports, then at most every 200 ms, and the end always.
    ASSERT_FALSE(progress.empty());
    // The last report is the whole file on both sides: 300000 of 300000.
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t(300000), std::int64_t(300000)));
    // The first report covers at most one 64 KiB piece.
    EXPECT_LE(progress.front().first, 65536);
    // done strictly increases, so no report repeats an earlier count.
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GT(progress[i].first, progress[i - 1].first);

    struct stat st
    {
    };
    ASSERT_EQ(::stat(manager.Directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto folders = releaseFolders();
    ASSERT_EQ(folders.size(), 1u);
    // rfind with position 0 is a prefix test: the folder name must start with "release-".
    EXPECT_EQ(folders[0].filename().string().rfind("release-", 0), 0u);
    ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const fs::path file = folders[0] / "Tovrin-Linux-amd64.deb";
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The staged file is 0500: read and execute for the owner only, with no write bit even for the
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0500u);
    EXPECT_EQ(st.st_size, 300000);

    std::ifstream in(folders[0] / "release.json");
    const std::string record((std::istreambuf_iterator<char>(in)), {});
    auto parsed = base::json::Parse(record);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["build"], 63);
    EXPECT_EQ((*parsed)["path"], "/downloads/Tovrin-Linux-amd64.deb");
    EXPECT_EQ((*parsed)["size"], 300000);
    // The record's digest is the one the manager holds for the release it staged.
    EXPECT_EQ((*parsed)["sha256"], manager.release().sha256);

    auto path = manager.verifiedPath();
    ASSERT_TRUE(path) << path.error().describe();
    EXPECT_EQ(*path, file.string());
}

TEST_F(ManagerTest, ADiscardedDownloadLeavesNoFolderAndNothingStaged)
{
    setReleases(Value::array({{{"version", "0.4.4"}, {"build", 63}, {"size", 2048}}}));
    ASSERT_TRUE(download());
    ASSERT_EQ(releaseFolders().size(), 1u);
    // Discard removes the release folder and forgets the staged release, so verifiedPath fails
    // afterwards.
    manager.Discard();
    EXPECT_TRUE(releaseFolders().empty());
    EXPECT_FALSE(manager.verifiedPath());
    manager.Discard(); // nothing staged any more
    // Discard removes only the release folder; the updates Directory itself stays.
    EXPECT_TRUE(fs::is_directory(manager.Directory));
}

TEST_F(ManagerTest, BodyFaultsLeaveNoFolderAndNothingStaged)
{
    struct Case
    {
        const char *name;
        Value fault;
        const char *code; // empty: any error
        bool progressAllowed;
    };
    const std::string path = "/downloads/Tovrin-Linux-amd64.deb";
    const std::vector<Case> cases = {
        // Without a length, the piece that passes the size fails before it is written. The
        // extra byte may come in a read of its own, after the whole size was counted.
        {"one byte too long", {{"kind", "http"}, {"path", path}, {"stream", "long"}},
            "UPDATE_NOT_VERIFIED", true},
        {"another length",
            {{"kind", "http"}, {"path", path}, {"status", 200}, {"body", "short"},
                {"content_type", "application/octet-stream"}},
            "UPDATE_NOT_VERIFIED", false},
        {"dropped in the body",
            {{"kind", "http"}, {"path", path}, {"stream", "cut"}, {"cut", 1000}}, "", true},
        // Qt sends a request again when a connection closes without an answer: drop them all.
        {"dropped before the answer",
            {{"kind", "http"}, {"path", path}, {"drop", true}, {"count", -1}}, "", false},
        {"server error", {{"kind", "http"}, {"path", path}, {"status", 500}}, "UPDATE_UNAVAILABLE",
            false},
    };
    // A good download goes first. Each failing case must leave exactly its folder, and still
    // nothing staged, because a new download forgets the earlier release before it starts.
    setReleases(Value::array({{{"version", "0.4.4"}, {"build", 63}, {"size", 4096}}}));
    ASSERT_TRUE(download());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        control("POST", "fault", c.fault);
        auto failed = download();
        ASSERT_FALSE(failed);
        if (*c.code) {
            EXPECT_EQ(failed.error().text(), c.code) << failed.error().describe();
        }
        // These faults fail at the answer's head or before any answer, so no piece was counted.
        if (!c.progressAllowed) {
            EXPECT_TRUE(progress.empty());
        }
        // Even for the body that is too long, no report goes past the total.
        for (const auto &[done, total] : progress)
            EXPECT_LE(done, total);
        EXPECT_EQ(releaseFolders().size(), 1u) << "only the earlier good download stays";
        EXPECT_FALSE(manager.verifiedPath());
        // The fault is cleared, so the next case starts from a server without faults.
        control("POST", "clear", Value::object());
    }
}

TEST_F(ManagerTest, DigestsThatCannotMatchFailAfterTheBody)
{
    setReleases(Value::array({{{"version", "0.4.4"}, {"build", 63}, {"size", 4096}}}));
    ASSERT_TRUE(download());
    const std::string good = manager.release().sha256;
    std::string upper = good;
    for (char &c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // 64 hex characters: the right shape for a SHA-256, but it cannot be the file's digest.
    const std::string other(64, 'b');
    // The whole updates Directory is deleted. Each download below must make it again, and the
    // empty-folder checks then see only its own result.
    fs::remove_all(manager.Directory);
    for (const std::string &digest : {upper, other}) {
        SCOPED_TRACE(digest);
        setReleases(Value::array(
            {{{"version", "0.4.4"}, {"build", 63}, {"size", 4096}, {"sha256", digest}}}));
        auto failed = download();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), "UPDATE_NOT_VERIFIED");
        EXPECT_FALSE(progress.empty()) << "the body was read";
        // A digest that does not match after the whole body was read leaves no folder behind.
        EXPECT_TRUE(releaseFolders().empty());
    }
}

TEST_F(ManagerTest, BuildsAreChosenAgainstTheRunningOne)
{
    // History: 61 downloads explicitly, 62 is not in the catalog.
    EXPECT_TRUE(download(61));
    EXPECT_TRUE(manager.verifiedPath()) << "an explicit older build is accepted";
    // 62 is the running build and is not in the catalog, so the explicit choice fails. The failed
    // attempt also drops the staged 61.
    auto missing = download(62);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "UPDATE_NOT_VERIFIED");
    EXPECT_FALSE(manager.verifiedPath()) << "a new download forgets the earlier one";

    // With only the running build 62 listed, Download refuses UPDATE_NOT_NEWER and Check reports
    // nothing available.
    setReleases(Value::array({{{"version", "0.4.3"}, {"build", 62}, {"size", 100}}}));
    auto same = download();
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().text(), "UPDATE_NOT_NEWER");
    auto check = QCoro::waitFor(manager.Check({}));
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->available);

    // An empty list has no current release, so Versions fails with UPDATE_UNAVAILABLE.
    setReleases(Value::array());
    auto none = QCoro::waitFor(manager.Versions({}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "UPDATE_UNAVAILABLE");
}

TEST_F(ManagerTest, TheStagedFileIsCheckedAgainOnDisk)
{
    struct Case
    {
        const char *name;
        std::function<void(const fs::path &file)> change;
    };
    const std::vector<Case> cases = {
        {"changed",
            [](const fs::path &file) {
                // The file is staged 0500, so the owner write bit is added first. Overwriting byte
                // 10 changes the digest but not the size.
                fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
                std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(10);
                f.put('!');
            }},
        {"grown",
            [](const fs::path &file) {
                fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
                // Appending one byte makes the size 1 more than the release's.
                std::ofstream(file, std::ios::app | std::ios::binary) << 'x';
            }},
        {"made a link",
            [](const fs::path &file) {
                // The copy has the same bytes, size and owner. Only the symbolic link in the
                // file's place, which O_NOFOLLOW refuses, makes it fail.
                const fs::path copy = file.string() + ".copy";
                fs::copy_file(file, copy);
                fs::remove(file);
                fs::create_symlink(copy, file);
            }},
        {"writable by others",
            [](const fs::path &file) {
                // A write bit for others fails the private check, even though the content is
                // unchanged.
                fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
            }},
        {"removed", [](const fs::path &file) { fs::remove(file); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case downloads again, so every change starts from a freshly verified file.
        ASSERT_TRUE(download());
        auto path = manager.verifiedPath();
        ASSERT_TRUE(path);
        c.change(*path);
        auto after = manager.verifiedPath();
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().text(), "UPDATE_NOT_VERIFIED");
        // Launch runs the same check on disk, so it refuses the changed file with the same error.
        auto launched = manager.Launch(::getpid());
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().text(), "UPDATE_NOT_VERIFIED");
    }
}

TEST_F(ManagerTest, LaunchRefusesABadParentAndAnEmptyStage)
{
    // Before any download nothing is staged, so Launch fails the check of the staged file.
    auto nothing = manager.Launch(::getpid());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().text(), "UPDATE_NOT_VERIFIED");
    ASSERT_TRUE(download());
    // Zero and negative parent pids are refused with a staged file present.
    for (std::int64_t pid : {std::int64_t(0), std::int64_t(-5)}) {
        auto refused = manager.Launch(pid);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "INVALID_UPDATE_PARENT");
    }
    // The generated release is no program: the system's refusal is the start error.
    auto failed = manager.Launch(::getpid());
    ASSERT_FALSE(failed);
    // The generated file cannot be started, so the error comes from the system, not from a
    // verification code.
    EXPECT_EQ(failed.error().kind(), base::ErrorKind::System) << failed.error().describe();
}

// The manager's side of the service's setup: each wait answers the next scripted result.
class DetachedManager final : public platform::UnusedServiceManager
{
public:
    // argv and env record the last runDetached call so the test can inspect them.
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    // Scripted answers for waitDetached, used front first.
    std::deque<base::Result<int>> waits;
    int waitCalls = 0;
    // When set, runDetached fails with this error instead of starting anything.
    std::optional<base::Error> startError;

    // Every successful start gets the id "setup-1", which waitDetached expects.
    base::Result<std::string> runDetached(const std::vector<std::string> &args,
        const std::map<std::string, std::string> &environment) override
    {
        argv = args;
        env = environment;
        if (startError)
            return base::fail(*startError);
        return std::string("setup-1");
    }
    base::Result<int> waitDetached(const std::string &id, std::chrono::milliseconds) override
    {
        ++waitCalls;
        EXPECT_EQ(id, "setup-1");
        // With no scripted answer left, each wait times out. A manager that keeps waiting only
        // stops through its stop token.
        if (waits.empty())
            return base::fail(base::Error("timeout", base::ErrorKind::DeadlineExceeded));
        auto next = waits.front();
        waits.pop_front();
        return next;
    }
};

TEST_F(ManagerTest, TheServiceSetupRunsOutsideTheServiceAndIsWaitedFor)
{
    platform::FakeIdentity system;
    // LaunchService requires a SYSTEM identity. The same FakeIdentity with setSystem(true) is used
    // for every accepted run.
    system.setSystem(true);
    DetachedManager services;
    base::CancellationToken stop;
    auto nothing = manager.LaunchService(services, system, stop);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().text(), "UPDATE_NOT_VERIFIED");
    ASSERT_TRUE(download());

    platform::FakeIdentity owner;
    // A non-SYSTEM identity is refused before runDetached, so argv stays empty.
    auto refused = manager.LaunchService(services, owner, stop);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "SYSTEM required");
    EXPECT_TRUE(services.argv.empty());

    const base::Error timeout("timeout", base::ErrorKind::DeadlineExceeded);
    // Two timed-out waits then exit status 0. The manager waits again after each timeout and
    // succeeds on the third call.
    services.waits = {base::fail(timeout), base::fail(timeout), 0};
    ASSERT_TRUE(manager.LaunchService(services, system, stop));
    EXPECT_EQ(
        services.argv, (std::vector<std::string> {*manager.verifiedPath(), "--service-update"}));
    EXPECT_EQ(services.waitCalls, 3);
    // A transient unit starts with nothing of the service's environment but the search path
    // (and, in testing builds, the testing switches).
    EXPECT_EQ(services.env["PATH"], "/usr/sbin:/usr/bin:/sbin:/bin");

    services.waits = {3};
    auto failed = manager.LaunchService(services, system, stop);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "setup exited with status 3");

    // A wait that fails, or a start whose answer failed, did not see the setup end.
    const base::Error lost("service manager closed the connection");
    // A timeout, then a failed wait. The setup was never seen to end, so the error is kSetupMayRun
    // with the service manager's error inside.
    services.waits = {base::fail(timeout), base::fail(lost)};
    auto unseen = manager.LaunchService(services, system, stop);
    ASSERT_FALSE(unseen);
    EXPECT_EQ(unseen.error().text(), kSetupMayRun);
    EXPECT_EQ(unseen.error().describe(), std::string(kSetupMayRun) + ": " + lost.text());
    // A failed start is also kSetupMayRun: the setup may have started even though the answer was
    // lost.
    services.startError = lost;
    auto unanswered = manager.LaunchService(services, system, stop);
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().text(), kSetupMayRun);
    services.startError.reset();

    // The service's own stop ends the wait.
    services.waits.clear();
    // Every wait now times out, so only the canceled stop ends LaunchService, with a Canceled
    // error.
    stop.cancel();
    auto ended = manager.LaunchService(services, system, stop);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), base::ErrorKind::Canceled);
}

} // namespace
} // namespace updater
