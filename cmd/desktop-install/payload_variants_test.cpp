// The service update's test payloads: each passes its own installer of the next version, the
// next release carries a service of the next version, and an installer refuses another
// payload's manifest.

#include <gtest/gtest.h>

#include <QProcess>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The result of one installer run. exitCode stays -1 and out stays empty when the run timed out or
// did not end normally.
struct Outcome
{
    int exitCode = -1;
    std::string out;
};

// Runs the installer with --verify-payload and waits up to 60 seconds. On a timeout or a crash the
// process is killed and reaped before the default Outcome is returned, so a hung installer fails
// the expectations instead of outliving the test.
Outcome verifyPayload(const std::string &installer)
{
    QProcess process;
    process.start(QString::fromStdString(installer), {"--verify-payload"});
    Outcome run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput().toStdString();
    return run;
}

// Reads a whole file as raw bytes. A file that cannot be opened reads as an empty string.
std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The three payload folders and the next version's text are fixed when the test is built, through
// these macros.
const std::string kCurrent = HALCYRA_PAYLOAD_DIR;
const std::string kNext = HALCYRA_PAYLOAD_NEXT_DIR;
const std::string kBad = HALCYRA_PAYLOAD_BAD_DIR;
const std::string kNextVersion = HALCYRA_NEXT_VERSION_TEXT;

TEST(PayloadVariants, EachPassesItsOwnInstallerOfTheNextVersion)
{
    // Both variants carry the same installer of the next version. Each must verify its own payload
    // as 11 valid files with exactly this JSON line.
    for (const std::string &payload : {kNext, kBad}) {
        SCOPED_TRACE(payload);
        const Outcome run = verifyPayload(payload + "/agent/halcyra-install");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "{\"files\":11,\"valid\":true,\"version\":\"" + kNextVersion + "\"}\n");
    }
}

TEST(PayloadVariants, OnlyTheNextReleaseCarriesANewService)
{
    for (const char *program : {"/agent/tovrin-service", "/agent/tovrin-ui"}) {
        SCOPED_TRACE(program);
        EXPECT_NE(readAll(kNext + program), readAll(kCurrent + program));
        EXPECT_EQ(readAll(kBad + program), readAll(kCurrent + program));
        // The next service and user interface must also contain the next version's text somewhere
        // in their bytes.
        EXPECT_NE(readAll(kNext + program).find(kNextVersion), std::string::npos);
    }
}

TEST(PayloadVariants, AnInstallerRefusesAnotherPayloadsManifest)
{
    namespace fs = std::filesystem;
    // Named by this process's id so concurrent runs keep separate copies. It is removed first in
    // case an earlier run left one behind.
    const fs::path copy
        = fs::temp_directory_path() / ("halcyra-variant-" + std::to_string(::getpid()));
    fs::remove_all(copy);
    fs::copy(kNext, copy, fs::copy_options::recursive);
    // The current installer replaces the next one inside the copied next payload, so it meets a
    // manifest that is not its own. Exit code 1 with no output is the refusal.
    fs::copy_file(kCurrent + "/agent/halcyra-install", copy / "agent/halcyra-install",
        fs::copy_options::overwrite_existing);
    const Outcome run = verifyPayload((copy / "agent/halcyra-install").string());
    fs::remove_all(copy);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
}

} // namespace
