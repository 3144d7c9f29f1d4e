// Updates and report export through the real halcyra-core's frames, against the testbed server
// over HTTPS: the catalog commands, downloads with their progress, the faults of a download,
// the start of a staged setup (the test setup program as the release), password sealing and
// report uploads.

#include "tests/support/core_client.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/diagnosticexport/report.h"

#include "testbed_keys.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using base::json::Value;
using namespace std::chrono_literals;
using testsupport::CoreClient;
namespace fs = std::filesystem;

// Drives a running core process through its command frames against an HTTPS testbed server,
// covering the update catalog commands, staged downloads and their progress events, download
// faults, the detached start of a staged setup, and the sealing and upload of diagnostic reports.
// Each test gets a fresh fixture: SetUp starts the server, then starts the core in a process group
// of its own with a private environment that names the test CA and the setup report file, and then
// publishes a two-release catalog whose current release is the test setup program. Helpers turn
// core.call into error or result views, list the staged release folders under the private data
// home, filter progress events and poll the setup's JSON-lines report. TearDown expects the core
// to exit with 0 and then kills its whole group. kDownloadPath is the server path of the current
// release; the catalog test checks it and the fault cases aim at it.
const std::string kDownloadPath = "/downloads/Tovrin-Linux-amd64.deb";

// A missing or unreadable file gives an empty string, because the failed stream yields no
// characters. setupLines and the final nothing-started check rely on this.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A child of the test that lives until it is killed: the "application" a setup waits for.
class Sleeper
{
public:
    // The child blocks in pause until a signal arrives. _exit keeps it from running the test
    // process's exit handlers. If fork fails, m_pid stays negative and end() does nothing.
    Sleeper()
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~Sleeper() { end(); }
    pid_t pid() const { return m_pid; }
    // waitpid reaps the killed child so its pid is no longer in use. Resetting m_pid to -1 makes a
    // second call, such as the destructor after an explicit end(), a no-op.
    void end()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

class UpdateProcessTest : public ::testing::Test
{
protected:
    // With SIGPIPE ignored, a write to a pipe or socket whose reader has gone fails with an error
    // instead of killing the test binary.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    // The order matters. The server must be running before the core gets server.origin(), and
    // setOwnProcessGroup must come before start so that the core's pid is also its group id, which
    // TearDown and the launch test kill with -pid. setupSize is the expected catalog size and
    // progress total.
    void SetUp() override
    {
        testsupport::TestbedOptions options;
        options.https = true;
        ASSERT_TRUE(server.start(options)) << server.process().stderrText();
        env = testsupport::PrivateEnvironment(folder.sub("core"));
        env["HALCYRA_TEST_TLS_ROOTS"] = HALCYRA_TEST_CA_FILE;
        env["HALCYRA_TEST_SETUP_REPORT"] = report;
        core.process().setOwnProcessGroup(true);
        ASSERT_TRUE(core.start(server.origin(), env));
        ASSERT_TRUE(core.ready()) << core.process().stderrText();
        setupSize = std::int64_t(fs::file_size(setupProgram));
        // The current release is the test setup program; the earlier one is generated.
        setReleases(Value::array({{{"version", "0.4.4"}, {"build", 63}, {"file", setupProgram}},
            {{"version", "0.4.2"}, {"build", 61}, {"size", 2048}}}));
    }

    // The core leads its own group, so its pid is the group id. If a test already killed the core,
    // finish is skipped and only the group kill runs.
    void TearDown() override
    {
        // The core ends as the application ends it and must end cleanly; whatever it started in
        // its group goes with the group. A started setup waits for a sleeper that is gone by now;
        // it ends on its own.
        const pid_t group = core.process().pid();
        if (group > 0) {
            if (!core.process().ended()) {
                EXPECT_EQ(core.finish(), 0) << core.process().stderrText();
            }
            ::kill(-group, SIGKILL);
        }
    }

    // Replaces the whole linux-amd64 catalog. An ASSERT failure here returns from this helper
    // only, not from the calling test.
    void setReleases(const Value &releases)
    {
        ASSERT_TRUE(server.post("releases", {{"platform", "linux-amd64"}, {"releases", releases}}));
    }

    // A missing response within 60s records a failure and returns a null Value, so the caller's
    // checks still run and fail on it.
    Value call(const std::string &command, const Value &arguments = Value::object())
    {
        auto response = core.call(command, arguments, 60s);
        EXPECT_TRUE(response) << command;
        return response ? *response : Value();
    }
    // Gives an empty string when the response has no error member.
    std::string errorOf(const std::string &command, const Value &arguments = Value::object())
    {
        return call(command, arguments).value("error", std::string());
    }
    // Gives null when there is no result, for example when the command failed.
    Value resultOf(const std::string &command, const Value &arguments = Value::object())
    {
        const Value response = call(command, arguments);
        EXPECT_FALSE(response.contains("error")) << command << ": " << response.dump();
        return response.value("result", Value());
    }

    std::string updatesFolder() const { return env.at("XDG_DATA_HOME") + "/HalcyraRemote/updates"; }
    // The error_code overload makes a missing updates folder yield an empty list instead of
    // throwing. Sorting gives a stable order, so back() is well defined.
    std::vector<fs::path> releaseFolders() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(updatesFolder(), ec))
            out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    // takeEvents drains the core's queue, so events of other types are dropped and a later call
    // sees only events that arrived after this one.
    std::vector<Value> progressEvents()
    {
        std::vector<Value> out;
        for (Value &event : core.takeEvents()) {
            if (event.value("type", "") == "update-progress")
                out.push_back(std::move(event));
        }
        return out;
    }
    // The setup's report lines once there are at least count of them, or when the time is up.
    std::vector<Value> setupLines(std::size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::vector<Value> lines;
        // Waiting up to limit inclusive in 10ms steps means, for example, a 300ms limit reads the
        // file at most 31 times.
        for (auto waited = 0ms; waited <= limit; waited += 10ms) {
            lines.clear();
            std::istringstream in(readFile(report));
            for (std::string line; std::getline(in, line);) {
                if (auto parsed = base::json::Parse(line))
                    lines.push_back(*parsed);
            }
            if (lines.size() >= count)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return lines;
    }

    // Members are built in declaration order, so folder exists before server and report use its
    // paths.
    testsupport::TempFolder folder;
    testsupport::TestbedServer server {folder.sub("server")};
    std::map<std::string, std::string> env;
    CoreClient core;
    const std::string setupProgram = testsupport::ProgramPath("halcyra-test-setup");
    const std::string report = folder.path() + "/setup-report.jsonl";
    std::int64_t setupSize = 0;
};

// The expected status is a whole object. Its size is the real length of the setup program, because
// the testbed builds that release from the file. The older build is served under a history path
// that carries its build number, 61.
TEST_F(UpdateProcessTest, CheckAndVersionsReadTheSignedCatalog)
{
    const Value status = resultOf("update-check");
    EXPECT_EQ(status,
        Value({{"available", true}, {"version", "0.4.4"}, {"build", 63}, {"size", setupSize}}));
    const Value versions = resultOf("update-versions");
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0]["build"], 63);
    EXPECT_EQ(versions[0]["path"], kDownloadPath);
    EXPECT_EQ(versions[0]["sha256"], base::Sha256Hex(readFile(setupProgram)));
    EXPECT_EQ(versions[1]["build"], 61);
    EXPECT_EQ(versions[1]["version"], "0.4.2");
    EXPECT_EQ(versions[1]["path"], "/downloads/history/61/Tovrin-Linux-amd64.deb");
}

// A catalog topped by build 62, below the current 0.4.4 build 63, offers nothing and refuses a
// download. An empty catalog makes both commands fail.
TEST_F(UpdateProcessTest, CatalogsWithoutANewerOrAnyReleaseAndServerErrors)
{
    setReleases(Value::array({{{"version", "0.4.3"}, {"build", 62}, {"size", 100}}}));
    EXPECT_EQ(resultOf("update-check")["available"], false);
    EXPECT_EQ(errorOf("update-download"), "UPDATE_NOT_NEWER");

    setReleases(Value::array());
    EXPECT_EQ(errorOf("update-check"), "UPDATE_UNAVAILABLE");
    EXPECT_EQ(errorOf("update-versions"), "UPDATE_UNAVAILABLE");

    setReleases(Value::array({{{"version", "0.4.4"}, {"build", 63}, {"size", 100}}}));
    ASSERT_TRUE(
        server.post("fault", {{"kind", "http"}, {"path", "/api/updates"}, {"status", 500}}));
    EXPECT_EQ(errorOf("update-check"), "UPDATE_UNAVAILABLE");
    // The second check succeeds, so the 500 fault was used up by the first request. A failed check
    // stages nothing.
    EXPECT_FALSE(resultOf("update-check").is_null());
    EXPECT_TRUE(releaseFolders().empty());
}

// "0" and "abc" are malformed. "62" is well formed but matches no catalog entry, so nothing can be
// verified.
TEST_F(UpdateProcessTest, DownloadsReportProgressAndStageAPrivateFolder)
{
    EXPECT_EQ(errorOf("update-download", {{"value", "0"}}), "INVALID_COMMAND");
    EXPECT_EQ(errorOf("update-download", {{"value", "abc"}}), "INVALID_COMMAND");
    EXPECT_EQ(errorOf("update-download", {{"value", "62"}}), "UPDATE_NOT_VERIFIED");

    const Value answer = call("update-download");
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_TRUE(answer["result"].is_null());
    const auto events = progressEvents();
    ASSERT_FALSE(events.empty());
    // The last progress event must report done equal to total, both being the program's byte size.
    EXPECT_EQ(events.back(),
        Value({{"type", "update-progress"}, {"done", setupSize}, {"total", setupSize}}));

    auto folders = releaseFolders();
    ASSERT_EQ(folders.size(), 1u);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
    // The staged release folder is private to its owner: 0700, with no group or other bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const Value record = *base::json::Parse(readFile(folders[0] / "release.json"));
    EXPECT_EQ(record["build"], 63);
    EXPECT_EQ(readFile(folders[0] / "Tovrin-Linux-amd64.deb"), readFile(setupProgram));

    // An explicit older build downloads too, beside the first.
    EXPECT_TRUE(resultOf("update-download", {{"value", "61"}}).is_null());
    EXPECT_EQ(releaseFolders().size(), 2u);
}

// Each case first rebuilds the catalog from the current release, then posts its fault and drains
// old events. After the failure it checks that nothing was staged and nothing can be launched.
// Finally it clears the server's faults so they cannot leak into the next case.
TEST_F(UpdateProcessTest, FailedDownloadsLeaveNoFolder)
{
    const std::string digest = base::Sha256Hex(readFile(setupProgram));
    // The upper-case form names the same digest, yet it must still be refused, so the comparison
    // is by exact lowercase hex.
    std::string upper = digest;
    for (char &c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    struct Case
    {
        const char *name;
        Value releaseChange; // merged into the current release
        Value fault;
        std::string error;
        // When false, the download must fail before any progress event is emitted. When true,
        // progress events are allowed and not checked.
        bool progress;
    };
    const std::vector<Case> cases = {
        {"a digest no download matches", {{"sha256", std::string(64, 'b')}}, nullptr,
            "UPDATE_NOT_VERIFIED", true},
        {"an upper-case digest", {{"sha256", upper}}, nullptr, "UPDATE_NOT_VERIFIED", true},
        {"a body of another length", Value::object(),
            {{"kind", "http"}, {"path", kDownloadPath}, {"status", 200}, {"body", "short"},
                {"content_type", "application/octet-stream"}},
            "UPDATE_NOT_VERIFIED", false},
        {"a body one byte too long without a length", Value::object(),
            {{"kind", "http"}, {"path", kDownloadPath}, {"stream", "long"}}, "UPDATE_NOT_VERIFIED",
            true},
        {"a connection dropped in the body", Value::object(),
            {{"kind", "http"}, {"path", kDownloadPath}, {"stream", "cut"}, {"cut", 100000}},
            "OPERATION_FAILED", true},
        {"a connection dropped before the answer", Value::object(),
            {{"kind", "http"}, {"path", kDownloadPath}, {"drop", true}, {"count", -1}},
            "OPERATION_FAILED", false},
        {"a download answered 404", Value::object(),
            {{"kind", "http"}, {"path", kDownloadPath}, {"status", 404}}, "UPDATE_UNAVAILABLE",
            false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Value current = {{"version", "0.4.4"}, {"build", 63}, {"file", setupProgram}};
        current.update(c.releaseChange);
        setReleases(Value::array({current}));
        if (!c.fault.is_null()) {
            ASSERT_TRUE(server.post("fault", c.fault));
        }
        core.takeEvents();
        EXPECT_EQ(errorOf("update-download"), c.error);
        if (!c.progress) {
            EXPECT_TRUE(progressEvents().empty());
        }
        EXPECT_TRUE(releaseFolders().empty());
        EXPECT_EQ(errorOf("update-launch", {{"value", std::to_string(::getpid())}}),
            "UPDATE_NOT_VERIFIED");
        server.post("clear", Value::object());
    }
}

// Before anything is staged, launch refuses with UPDATE_NOT_VERIFIED. After staging, pids 0 and -5
// are well formed but fail, while non-numeric or empty values fail as malformed commands.
TEST_F(UpdateProcessTest, LaunchStartsTheSetupDetachedAndItWaitsForTheApplication)
{
    EXPECT_EQ(
        errorOf("update-launch", {{"value", std::to_string(::getpid())}}), "UPDATE_NOT_VERIFIED");
    ASSERT_TRUE(resultOf("update-download").is_null());
    EXPECT_EQ(errorOf("update-launch", {{"value", "0"}}), "OPERATION_FAILED");
    EXPECT_EQ(errorOf("update-launch", {{"value", "-5"}}), "OPERATION_FAILED");
    EXPECT_EQ(errorOf("update-launch", {{"value", "abc"}}), "INVALID_COMMAND");
    EXPECT_EQ(errorOf("update-launch", {{"value", ""}}), "INVALID_COMMAND");

    // The sleeper stands in for the application process that the setup must wait for.
    Sleeper application;
    const Value answer = call("update-launch", {{"value", std::to_string(application.pid())}});
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    auto lines = setupLines(1);
    ASSERT_EQ(lines.size(), 1u);
    const Value &started = lines[0];
    // The setup is told which pid to wait for and which server to use, and it gets the two flags
    // that apply the update and show the application afterwards.
    EXPECT_EQ(started["args"],
        Value::array({"--wait-parent", std::to_string(application.pid()), "--server",
            server.origin(), "--apply-update", "--show-after-update"}));
    // The setup's own pid, taken from its report line, is later probed with kill(pid, 0) to show
    // that it is still alive.
    const pid_t setup = started["pid"].get<pid_t>();
    // A session of its own, begun by the starter's go-between (which has ended), so the setup
    // can never take a terminal.
    EXPECT_NE(started["sid"], ::getsid(0)) << "a session of its own";
    EXPECT_NE(started["sid"], ::getsid(core.process().pid())) << "a session of its own";
    EXPECT_NE(started["ppid"], core.process().pid()) << "not the core's child";
    // All three standard descriptors of the setup point at /dev/null.
    EXPECT_EQ(started["fds"], Value({{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));

    // The application ends the core's process group when it quits; the setup stays.
    ::kill(-core.process().pid(), SIGKILL);
    EXPECT_TRUE(core.process().wait(10s));
    EXPECT_EQ(::kill(setup, 0), 0);
    // With a 300ms limit, only the start line should appear, since the sleeper is still alive.
    EXPECT_EQ(setupLines(2, 300ms).size(), 1u) << "still waiting";

    application.end();
    // Ending the sleeper lets the setup write its second line, which records that it did wait for
    // the parent.
    lines = setupLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["event"], "parent-ended");
    EXPECT_EQ(lines[1]["waited"], true);
}

// Here the current build 63 is generated and only build 61 is the real program. Asking for 61
// stages it, and launching it still passes the application pid as the second argument.
TEST_F(UpdateProcessTest, AnExplicitOlderBuildStartsToo)
{
    setReleases(Value::array({{{"version", "0.4.4"}, {"build", 63}, {"size", 4096}},
        {{"version", "0.4.2"}, {"build", 61}, {"file", setupProgram}}}));
    ASSERT_TRUE(resultOf("update-download", {{"value", "61"}}).is_null());
    Sleeper application;
    ASSERT_TRUE(
        resultOf("update-launch", {{"value", std::to_string(application.pid())}}).is_null());
    const auto lines = setupLines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["args"][1], std::to_string(application.pid()));
}

// Each case stages afresh, tampers with the staged file, expects launch to refuse it, and then
// removes every release folder. That way the next case's back() is its own new file.
TEST_F(UpdateProcessTest, AStagedFileChangedOrMadeALinkIsNotStarted)
{
    struct Case
    {
        const char *name;
        std::function<void(const fs::path &)> change;
    };
    const std::vector<Case> cases = {
        {"changed",
            [](const fs::path &file) {
                // Owner write is added so the fstream can open the staged file for update before
                // one byte at offset 100 is overwritten.
                fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
                std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(100);
                f.put('\x7f');
            }},
        {"made a link",
            [this](const fs::path &file) {
                fs::remove(file);
                // The link points at the very program that verified, so the contents would match
                // and only the link itself can be what is refused.
                fs::create_symlink(setupProgram, file);
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(resultOf("update-download").is_null());
        c.change(releaseFolders().back() / "Tovrin-Linux-amd64.deb");
        EXPECT_EQ(errorOf("update-launch", {{"value", std::to_string(::getpid())}}),
            "UPDATE_NOT_VERIFIED");
        for (const fs::path &f : releaseFolders())
            fs::remove_all(f);
    }
    // An empty report file means no setup ever started during either case.
    EXPECT_TRUE(readFile(report).empty()) << "nothing was started";
}

TEST_F(UpdateProcessTest, SealingChecksItsInputAndAnswersAnAgeFile)
{
    const Value sealed = resultOf(
        "diagnostics-seal", {{"value", base::Base64Encode("exported")}, {"password", "8 bytes!"}});
    auto bytes = base::Base64Decode(sealed.value("data", ""));
    ASSERT_TRUE(bytes);
    // The sealed bytes must begin with the age v1 header and an scrypt recipient stanza.
    EXPECT_EQ(bytes->rfind("age-encryption.org/v1\n-> scrypt ", 0), 0u);

    // "7 bytes" is seven characters and is refused, while the eight-character "8 bytes!" is
    // accepted, so passwords need at least 8 bytes.
    EXPECT_EQ(errorOf("diagnostics-seal",
                  {{"value", base::Base64Encode("exported")}, {"password", "7 bytes"}}),
        "INVALID_COMMAND");
    EXPECT_EQ(
        errorOf("diagnostics-seal", {{"value", ""}, {"password", "8 bytes!"}}), "INVALID_COMMAND");
    // 393217 is one byte over 393216 (384 KiB) of decoded input. Those 393216 bytes encode to
    // exactly 524288 base64 characters (512 KiB), so the next case is one character over the text
    // limit.
    EXPECT_EQ(
        errorOf("diagnostics-seal",
            {{"value", base::Base64Encode(std::string(393217, 'x'))}, {"password", "8 bytes!"}}),
        "INVALID_COMMAND");
    EXPECT_EQ(errorOf("diagnostics-seal",
                  {{"value", std::string(524289, 'A')}, {"password", "8 bytes!"}}),
        "INVALID_COMMAND");
    EXPECT_EQ(errorOf("diagnostics-seal", {{"value", "not base64"}, {"password", "8 bytes!"}}),
        "INVALID_COMMAND");
}

// A report of sealed records in the form the application writes them.
std::string sealedReport(std::size_t records)
{
    // The header line comes first, then one compact JSON record per line, each ending in a
    // newline.
    std::string out = "HALCYRA-DIAGNOSTICS-2\n";
    for (std::size_t i = 0; i < records; ++i) {
        std::string line;
        base::json::Writer w(line);
        w.beginObject();
        w.field("v", 2);
        w.field("k", diagnosticexport::DiagnosticKeyId());
        // Each record gets different bytes here, filled with char(i), so the records are not
        // identical. The lengths 384, 12 and 16 are fixed for every record.
        w.field("w", base::Base64Encode(std::string(384, char(i))));
        w.field("n", base::Base64Encode(std::string(12, 'n')));
        w.field("d", base::Base64Encode("record " + std::to_string(i)));
        w.field("t", base::Base64Encode(std::string(16, 't')));
        w.endObject();
        out += line + "\n";
    }
    return out;
}

// Posting a report the application made is desktop_test's; here: nothing malformed leaves.
TEST_F(UpdateProcessTest, MalformedReportsAreNeverPosted)
{
    // This local report shadows the fixture's member of the same name.
    const std::string report = sealedReport(3);
    // The refused inputs are a header followed by blank lines, a valid report with a junk line
    // appended, a report missing its first byte, and an empty report.
    for (const std::string &bad : {std::string("HALCYRA-DIAGNOSTICS-2\n\n\n"), report + "x\n",
             report.substr(1), std::string()}) {
        EXPECT_EQ(errorOf("diagnostics-upload", {{"value", base::Base64Encode(bad)}}),
            "INVALID_DIAGNOSTIC");
    }
    EXPECT_EQ(errorOf("diagnostics-upload", {{"value", "not base64"}}), "INVALID_DIAGNOSTIC");
    // None of the refused inputs reached the server's report count. The intact report is then
    // accepted and raises the count to exactly 1.
    EXPECT_EQ(server.state()["reports"], 0);
    EXPECT_EQ(resultOf("diagnostics-upload", {{"value", base::Base64Encode(report)}})["ok"], true);
    EXPECT_EQ(server.state()["reports"], 1);
}

} // namespace
