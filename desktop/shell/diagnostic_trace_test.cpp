/*
 * Checks DiagnosticTrace against real files in a private home folder, with a fake clock, by
 * recording through the fixture's trace and reading the log back, opening sealed lines with the
 * test key. The tests cover the shape of a sealed line, failure codes and frames, the default
 * folder, the code allow-list and the sanitiser, rotation, migration of legacy logs, how a
 * snapshot report is built and bounded, and one upload through a test server and a core client.
 * Members are built in declaration order, so m_home and m_clock already exist when m_trace is made
 * from options().
 */
#include "desktop/shell/diagnostic_trace.h"

#include "desktop/shell/automatic_diagnostics.h"
#include "desktop/shell/core_exception.h"
#include "desktop/shell/diagnostic_cipher.h"
#include "desktop/test_support.h"
#include "internal/base/base64.h"
#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/diagnosticexport/report.h"
#include "tests/support/core_client.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop {
namespace {

using base::json::Value;
using testing::Lines;
using testing::OpenLog;
using testing::ReadFile;
using testing::WriteFile;

// Keep m_home and m_clock declared above m_trace: options() reads both while m_trace is being
// initialised.
class DiagnosticTraceTest : public ::testing::Test
{
protected:
    DiagnosticTrace::Options options()
    {
        DiagnosticTrace::Options o;
        o.folder = folder();
        o.clock = &m_clock;
        return o;
    }

    // The same path the trace picks on its own when no folder is given (see
    // LocalApplicationDataUnlessGiven); the fixture still passes it explicitly.
    std::string folder() const { return m_home.dataHome() + "/HalcyraRemote/diagnostics"; }
    std::string log() const { return folder() + "/tester.zrlog"; }
    std::string previous() const { return folder() + "/tester.previous.zrlog"; }
    // Makes each level with mode 0700; mkdir just fails on a level that already exists. Tests call
    // this before planting their own files, because WriteFile needs the folder to be there.
    void makeFolder() const
    {
        ::mkdir(m_home.dataHome().c_str(), 0700);
        ::mkdir((m_home.dataHome() + "/HalcyraRemote").c_str(), 0700);
        ::mkdir(folder().c_str(), 0700);
    }
    // lstat does not follow links, so a symbolic link counts as existing whatever it points to;
    // the legacy test relies on this.
    static bool exists(const std::string &path)
    {
        struct stat st
        {
        };
        return ::lstat(path.c_str(), &st) == 0;
    }

    testing::PrivateHome m_home;
    base::FakeClock m_clock;
    DiagnosticTrace m_trace {options()};
};

// What the core's report check demands of one line: exactly these members, strict Base64 of
// the right sizes.
::testing::AssertionResult isAcceptedEnvelope(const std::string &line)
{
    auto e = base::json::ParseObject(line);
    if (!e)
        return ::testing::AssertionFailure() << "not JSON: " << line;
    // The parsed object yields its members in sorted order, so the expected list is alphabetical
    // rather than the line's own order; a missing or extra member fails.
    std::vector<std::string> keys;
    for (auto it = e->begin(); it != e->end(); ++it)
        keys.push_back(it.key());
    if (keys != std::vector<std::string> {"d", "k", "n", "t", "v", "w"})
        return ::testing::AssertionFailure() << "members: " << line;
    if ((*e)["v"] != 2.0 || (*e)["k"] != std::string(DiagnosticCipher::KeyId()))
        return ::testing::AssertionFailure() << "version or key: " << line;
    // The decoded byte length of one member, or -1 when it is not valid Base64, so a bad encoding
    // also fails the size check.
    auto size = [&](const char *k) -> long {
        auto d = base::Base64Decode((*e)[k].get<std::string>());
        return d ? static_cast<long>(d->size()) : -1;
    };
    // w, n and t must have fixed sizes; d only needs at least one byte, since its length follows
    // the record.
    if (size("w") != 384 || size("n") != 12 || size("d") < 1 || size("t") != 16)
        return ::testing::AssertionFailure() << "field sizes: " << line;
    return ::testing::AssertionSuccess();
}

TEST_F(DiagnosticTraceTest, SealedLineOpensToTheRecord)
{
    // An empty code is kept as an empty string, as the plaintext pattern below shows.
    m_trace.Record("core", "login-requested", "");
    const auto lines = Lines(ReadFile(log()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(DiagnosticCipher::IsEncrypted(lines[0]));
    EXPECT_TRUE(isAcceptedEnvelope(lines[0]));
    EXPECT_TRUE(std::regex_match(lines[0],
        std::regex(
            R"(\{"v":2,"k":"[0-9a-f]{32}","w":"[A-Za-z0-9+/=]+","n":"[A-Za-z0-9+/=]+","d":"[A-Za-z0-9+/=]+","t":"[A-Za-z0-9+/=]+"\})")));

    const auto plain = testing::OpenSealedLine(lines[0]);
    ASSERT_TRUE(plain) << "the test key must open it";
    // The time member comes from the fake clock, so its text is fixed; only uptime_ms may vary.
    EXPECT_TRUE(std::regex_match(*plain,
        std::regex(
            R"(\{"time":"2024-01-01T00:00:00\.0000000\+00:00","version":"[0-9]+\.[0-9]+\.[0-9]+","uptime_ms":[0-9]+,"component":"core","event":"login-requested","code":""\})")))
        << *plain;
    struct stat st
    {
    };
    // Recording created the log folder owner-only.
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Fifteen frames go in and the first twelve come out, starting with the first one added.
TEST_F(DiagnosticTraceTest, FailuresCarryTheirKindCodeAndAtMostTwelveFrames)
{
    Failure io(FailureKind::InputOutput, "pipe", 32);
    for (int i = 0; i < 15; ++i)
        io.At("Frame.F" + std::to_string(i));
    m_trace.Failure("session", "frame-failed", io);
    m_trace.Failure("account", "restore-failed",
        Failure::FromCore(CoreException("VAULT_LOCKED", "account-restore")));
    // Its kind name, ArgumentException, is not on the allow-list and becomes REDACTED. A plain
    // Record with an unknown code is also redacted and carries no error_type or frames.
    m_trace.Failure("ui", "operation-failed", Failure(FailureKind::Argument, "x"));
    m_trace.Record("window", "show-request", "SOMETHING_ELSE");

    const auto records = OpenLog(log());
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["code"], "IOException");
    EXPECT_EQ(records[0]["error_type"], "desktop.IOException");
    // hresult carries the failure's SystemCode.
    EXPECT_EQ(records[0]["hresult"], 32.0);
    ASSERT_EQ(records[0]["frames"].size(), 12u);
    EXPECT_EQ(records[0]["frames"][0], "Frame.F0");
    EXPECT_EQ(records[1]["code"], "VAULT_LOCKED");
    EXPECT_EQ(records[2]["code"], "REDACTED");
    EXPECT_EQ(records[3]["code"], "REDACTED");
    EXPECT_FALSE(records[3].contains("error_type"));
    EXPECT_FALSE(records[3].contains("frames"));
}

TEST(DiagnosticTraceFolder, LocalApplicationDataUnlessGiven)
{
    testing::PrivateHome home;
    EXPECT_EQ(DiagnosticTrace({}).DirectoryPath(), home.dataHome() + "/HalcyraRemote/diagnostics");
    DiagnosticTrace::Options elsewhere;
    elsewhere.folder = home.path() + "/elsewhere";
    EXPECT_EQ(DiagnosticTrace(elsewhere).DirectoryPath(), home.path() + "/elsewhere");
}

TEST(DiagnosticTraceFilters, AllowListAndSanitiser)
{
    struct Case
    {
        std::string in, code, sanitised;
    };
    // The allow-list is a list, not a pattern: NOT_SUPPORTED and lowercase forms are redacted. In
    // these cases the sanitiser keeps letters, digits, '-', '.' and '_' up to 64 characters, and
    // replaces the whole value with REDACTED for a space, a slash, a non-ASCII character or a 65th
    // character.
    const Case cases[] = {
        {"DEVICE_BUSY", "DEVICE_BUSY", "DEVICE_BUSY"},
        {"TimeoutException", "TimeoutException", "TimeoutException"},
        {"", "", ""},
        {"device_busy", "REDACTED", "device_busy"},
        {"NOT_SUPPORTED", "REDACTED", "NOT_SUPPORTED"},
        {"a b", "REDACTED", "REDACTED"},
        {"a/b", "REDACTED", "REDACTED"},
        {"ł", "REDACTED", "REDACTED"},
        {std::string(64, 'e'), "REDACTED", std::string(64, 'e')},
        {std::string(65, 'e'), "REDACTED", "REDACTED"},
        {"host-action.install_1", "REDACTED", "host-action.install_1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(DiagnosticTrace::AllowedCode(c.in), c.code);
        EXPECT_EQ(DiagnosticTrace::Sanitize(c.in), c.sanitised);
    }
}

TEST(DiagnosticTraceVersion, AlwaysThreeNumbers)
{
    EXPECT_TRUE(
        std::regex_match(DiagnosticTrace::Version(), std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")));
    EXPECT_GE(DiagnosticTrace::Build(), 0);
}

// The boundary is strict. A log of exactly 131072 bytes is appended to. One of 131073 bytes
// replaces the previous file, here holding "older", and the new log starts with one line.
TEST_F(DiagnosticTraceTest, RotatesBeyond131072Bytes)
{
    makeFolder();
    WriteFile(log(), std::string(131072, 'x'));
    m_trace.Record("app", "started", "");
    EXPECT_FALSE(exists(previous())) << "exactly 131072 bytes stay";
    EXPECT_GT(ReadFile(log()).size(), 131072u);

    WriteFile(previous(), "older");
    WriteFile(log(), std::string(131073, 'y'));
    m_trace.Record("app", "started", "");
    EXPECT_EQ(ReadFile(previous()), std::string(131073, 'y'));
    EXPECT_EQ(Lines(ReadFile(log())).size(), 1u);
}

// Only Record is called, yet the legacy file is gone afterwards, so recording alone migrates here.
// The symbolic link to a file outside the folder is neither sealed nor removed, and no previous
// sealed log appears.
TEST_F(DiagnosticTraceTest, LegacyLogsAreSealedAndRemovedButLinksAreLeftAlone)
{
    makeFolder();
    std::string legacy;
    for (int i = 0; i < 150; ++i)
        legacy += R"({"n":)" + std::to_string(i) + "}\n";
    // Three lines that are not JSON objects, one of them 40000 characters long. None of them
    // survives into the sealed log.
    legacy += "not json\n[1]\n" + std::string("{\"big\":\"") + std::string(40000, 'a') + "\"}\n";
    WriteFile(folder() + "/tester.jsonl", legacy);
    const std::string target = m_home.path() + "/elsewhere.jsonl";
    WriteFile(target, "{\"secret\":1}\n");
    ASSERT_EQ(::symlink(target.c_str(), (folder() + "/tester.previous.jsonl").c_str()), 0);

    m_trace.Record("app", "started", "");

    EXPECT_FALSE(exists(folder() + "/tester.jsonl"));
    EXPECT_TRUE(exists(folder() + "/tester.previous.jsonl"));
    EXPECT_FALSE(exists(previous()));
    const auto records = OpenLog(log());
    // The last 100 lines were 97 numbered objects and three bad lines; then the new record.
    ASSERT_EQ(records.size(), 98u);
    EXPECT_EQ(records.front(), (Value {{"n", 53.0}}));
    EXPECT_EQ(records[96], (Value {{"n", 149.0}}));
    EXPECT_EQ(records.back()["event"], "started");
}

// Builds a line of exactly 100 characters: the padding length subtracts the head, the closing
// quote and brace, and the digits, including the sign of -1. It has the v, k and w members of an
// envelope but is not sealed.
std::string fakeEnvelope(int i)
{
    const std::string head
        = R"({"v":2,"k":")" + std::string(DiagnosticCipher::KeyId()) + R"(","w":")";
    const std::string number = std::to_string(i);
    return head + std::string(100 - head.size() - 2 - number.size(), 'x') + number + "\"}";
}

// With no log, the report is the header line, one sealed header and an empty line, so it ends in
// two newlines.
TEST_F(DiagnosticTraceTest, ReportHasItsHeaderAndTheNewestLines)
{
    auto empty = m_trace.Snapshot(true, false, true);
    ASSERT_TRUE(empty);
    auto lines = Lines(*empty);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "HALCYRA-DIAGNOSTICS-2");
    EXPECT_TRUE(isAcceptedEnvelope(lines[1]));
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(empty->substr(empty->size() - 2), "\n\n");
    auto header = base::json::Parse(*testing::OpenSealedLine(lines[1]));
    ASSERT_TRUE(header);
    EXPECT_EQ((*header)["schema"], 1.0);
    EXPECT_EQ((*header)["os"], "linux");
    EXPECT_EQ((*header)["host_online"], true);
    EXPECT_EQ((*header)["host_connected"], false);
    EXPECT_EQ((*header)["installed_service"], true);
    EXPECT_TRUE(
        std::regex_match((*header)["os_version"].get<std::string>(), std::regex(R"([0-9.]+)")));

    makeFolder();
    std::string current;
    for (int i = 0; i < 1000; ++i)
        current += fakeEnvelope(i) + "\n";
    // A version-1 line and a non-JSON line come after the fake envelopes and are not in the
    // report.
    current += R"({"v":1,"k":"x","w":"y"})"
               "\n"
               "garbage\n";
    WriteFile(log(), current);
    WriteFile(previous(), fakeEnvelope(-1) + "\n");
    auto report = m_trace.Snapshot(false, false, false);
    ASSERT_TRUE(report);
    lines = Lines(*report);
    // The header, 799 lines and the closing empty line. The kept lines are the newest ones, oldest
    // first, from envelope 201 to 999. The single line in the previous log is left out.
    ASSERT_EQ(lines.size(), 2u + 799u + 1u);
    EXPECT_EQ(lines[2], fakeEnvelope(201));
    EXPECT_EQ(lines[800], fakeEnvelope(999));
}

TEST_F(DiagnosticTraceTest, ReportStaysWithinWhatTheReaderAccepts)
{
    makeFolder();
    // Two logs of real sealed lines hold far more than a report may.
    m_trace.Record("app", "started", "");
    const std::string line = ReadFile(log());
    std::string many;
    for (int i = 0; i < 400; ++i)
        many += line;
    WriteFile(log(), many);
    WriteFile(previous(), many);
    auto report = m_trace.Snapshot(false, false, false);
    ASSERT_TRUE(report);
    // 800 real sealed lines, more than a report may hold, are cut to at most 524288 bytes. Every
    // line between the header line and the closing empty line must still be a complete envelope.
    EXPECT_LE(report->size(), 524288u);
    const auto lines = Lines(*report);
    ASSERT_GT(lines.size(), 300u);
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
        ASSERT_TRUE(isAcceptedEnvelope(lines[i])) << i;
    // The core's own check, which decides whether the report is posted, accepts it as written.
    auto checked = diagnosticexport::ValidateReport(*report);
    EXPECT_TRUE(checked) << checked.error().describe();
    auto empty = m_trace.Snapshot(true, true, false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(diagnosticexport::ValidateReport(*empty));
}

// The same report is posted once as a guest and once after login. Both posted copies have the
// report's SHA-256. Once the server's report_limit is lowered to 100, the core refuses the upload
// with DIAGNOSTIC_TOO_LARGE instead of posting it.
TEST_F(DiagnosticTraceTest, TheCorePostsASnapshotAsGuestAndSignedIn)
{
    makeFolder();
    m_trace.Record("app", "started", "");
    m_trace.Record("core", "stopped", "OPERATION_FAILED");
    auto report = m_trace.Snapshot(false, false, false);
    ASSERT_TRUE(report);

    testsupport::TempFolder scratch;
    testsupport::TestbedServer server(scratch.sub("server"));
    ASSERT_TRUE(server.start());
    testsupport::CoreClient core;
    ASSERT_TRUE(core.start(server.origin(), testsupport::PrivateEnvironment(scratch.sub("core"))));
    ASSERT_TRUE(core.ready());
    const Value upload = {{"value", base::Base64Encode(*report)}, {"name", "linux"},
        {"device", DiagnosticTrace::Version()}};
    const auto resultOf = [&](const std::string &command, const Value &arguments) {
        auto answer = core.call(command, arguments);
        EXPECT_TRUE(answer && !answer->contains("error")) << (answer ? answer->dump() : command);
        return answer ? answer->value("result", Value()) : Value();
    };
    EXPECT_EQ(resultOf("diagnostics-upload", upload)["ok"], true);
    resultOf("login", {{"name", "demo"}, {"password", "demo-password"}});
    EXPECT_EQ(resultOf("diagnostics-upload", upload)["ok"], true);

    auto posted = base::json::Parse(server.control("GET", "diagnostics").body);
    ASSERT_TRUE(posted);
    const Value reports = (*posted)["reports"];
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["source"], "guest");
    EXPECT_EQ(reports[1]["source"], "account");
    for (const Value &r : reports)
        EXPECT_EQ(r["sha256"], base::Sha256Hex(*report));

    ASSERT_TRUE(server.post("config", {{"report_limit", 100}}));
    auto refused = core.call("diagnostics-upload", upload);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"], "DIAGNOSTIC_TOO_LARGE");
    EXPECT_EQ(core.finish(), 0);
}

TEST(DiagnosticCipherTest, RecognisesOnlyOurEnvelopes)
{
    const std::string k(DiagnosticCipher::KeyId());
    struct Case
    {
        std::string line;
        bool ours;
    };
    // Recognition needs v to be the number 2 and k to equal the key id. w only needs to be
    // present, of any type, and member order does not matter. Other versions, a string or
    // fractional v, another key, a missing w or non-object text are rejected.
    const Case cases[] = {
        {R"({"v":2,"k":")" + k + R"(","w":""})", true},
        {R"({"w":1,"k":")" + k + R"(","v":2})", true},
        {R"({"v":1,"k":")" + k + R"(","w":""})", false},
        {R"({"v":2.5,"k":")" + k + R"(","w":""})", false},
        {R"({"v":"2","k":")" + k + R"(","w":""})", false},
        {R"({"v":2,"k":"00000000000000000000000000000000","w":""})", false},
        {R"({"v":2,"k":")" + k + R"("})", false},
        {"[2]", false},
        {"garbage", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(DiagnosticCipher::IsEncrypted(c.line), c.ours);
    }
    // The fixed lengths of the key id, the associated data, which ends with the key id, and the
    // public key text.
    EXPECT_EQ(DiagnosticCipher::KeyId().size(), 32u);
    EXPECT_EQ(DiagnosticCipher::AssociatedData().size(), 56u);
    EXPECT_TRUE(DiagnosticCipher::AssociatedData().ends_with(DiagnosticCipher::KeyId()));
    EXPECT_EQ(DiagnosticCipher::PublicKeyBase64().size(), 564u);
}

} // namespace
} // namespace desktop
