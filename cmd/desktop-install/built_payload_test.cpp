// The payload the build assembles passes its own installer's check, and a copy with one changed
// byte does not; its service script installs what the manifest lists and nothing else. The
// service update's test payloads pass too, each with an installer of the next version pinned to
// its own manifest.

#include "internal/base/crypto.h"
#include "internal/desktopinstall/install.h"
#include "internal/desktopinstall/installed.h"
#include "internal/desktopinstall/payload.h"
#include "internal/desktopinstall/regular_file.h"
#include "internal/platform/test_env.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Outcome runInstaller(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    Outcome run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

const QString kPayload = QStringLiteral(HALCYRA_PAYLOAD_DIR);

TEST(BuiltPayload, VerifiesWithItsOwnInstaller)
{
    const Outcome run = runInstaller(kPayload + "/agent/halcyra-install", {"--verify-payload"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out.toStdString(), "{\"files\":11,\"valid\":true,\"version\":\"0.4.3\"}\n");
}

TEST(BuiltPayload, OneChangedByteIsRefusedWithoutOutput)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path copy = fs::path(dir.path().toStdString()) / "payload";
    fs::copy(kPayload.toStdString(), copy, fs::copy_options::recursive);
    {
        std::fstream file(copy / "HalcyraRemote", std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(1000);
        const char byte = static_cast<char>(file.get());
        file.seekp(1000);
        file.put(static_cast<char>(byte ^ 0x01));
    }
    const QString installer = QString::fromStdString((copy / "agent/halcyra-install").string());
    EXPECT_EQ(runInstaller(installer, {"--verify-payload"}).exitCode, 1);
    EXPECT_TRUE(runInstaller(installer, {"--verify-payload"}).out.isEmpty());

    // The untouched copy still passes: only the byte made the difference.
    fs::copy_file(fs::path(kPayload.toStdString()) / "HalcyraRemote", copy / "HalcyraRemote",
        fs::copy_options::overwrite_existing);
    EXPECT_EQ(runInstaller(installer, {"--verify-payload"}).exitCode, 0);
}

TEST(BuiltPayload, UnknownOptionPrintsTheUsage)
{
    const Outcome run = runInstaller(kPayload + "/agent/halcyra-install", {"--repair"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.contains("validate pinned installation files without installing"));
    EXPECT_TRUE(run.err.contains("apply the service-verified release as SYSTEM"));
}

std::string readAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeProgram(const fs::path &path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// The payload's own service script over a staging folder as the installer makes it, with a file
// the manifest does not list in each staged folder the script installs from. The service's
// checks and the service manager are stand-ins that agree to everything: only which files land
// in the installation folder counts here.
TEST(BuiltPayload, TheServiceScriptInstallsOnlyWhatTheManifestLists)
{
    ASSERT_EQ(::geteuid(), 0u) << "the script hands the installation to root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string base = dir.path().toStdString();
    const std::string root = base + "/root";
    const std::string installed = root + "/opt/TovrinAgent";
    fs::create_directories(base + "/tmp");
    fs::create_directories(root + "/var/lib/TovrinAgent/state");
    std::ofstream(root + "/var/lib/TovrinAgent/state/identity.dpapi") << "sealed";
    platform::ScopedEnv env;
    env.set("TMPDIR", base + "/tmp");

    const std::string payload = kPayload.toStdString();
    const std::string pin = base::Sha256Hex(readAll(payload + "/agent/install-manifest.json"));
    auto files = desktopinstall::sourceFiles(payload, pin);
    ASSERT_TRUE(files) << files.error().describe();
    auto staged = desktopinstall::stagePayload(payload, pin, *files);
    ASSERT_TRUE(staged) << staged.error().cause.describe();
    const std::string staging = *staged;
    const desktopinstall::FolderGuard removeStaging(staging);
    for (const char *extra :
        {"build/extra", "desktop/qt.conf", "desktop/extra", "engine/extra", "third_party/extra"})
        std::ofstream(staging + "/" + extra) << "[Paths]\nPlugins=/home/someone/plugins\n";
    writeProgram(staging + "/build/tovrin-service", "#!/bin/sh\nexit 0\n");
    writeProgram(base + "/bin/systemctl", "#!/bin/sh\nexit 0\n");

    QProcess script;
    QProcessEnvironment environment;
    environment.insert("PATH", QString::fromStdString(base + "/bin:/usr/bin:/bin"));
    environment.insert("HALCYRA_TEST_ROOT", QString::fromStdString(root));
    environment.insert("SERVER_URL", "https://halcyra.test");
    environment.insert("CA_FILE", "");
    environment.insert("SOURCE_STATE", "");
    environment.insert("OWNER_UID", "65534");
    script.setProcessEnvironment(environment);
    script.setWorkingDirectory(QString::fromStdString(staging));
    script.start(
        "/bin/sh", {QString::fromStdString(staging + "/scripts/install-agent-service.sh")});
    ASSERT_TRUE(script.waitForFinished(60000));
    EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardOutput().toStdString()
                                    << script.readAllStandardError().toStdString();

    std::set<std::string> expected = {"desktop/manifest.json", "service.json"};
    for (const auto &entry : *files) {
        if (!entry.first.starts_with("setup/"))
            expected.insert(desktopinstall::installedPath(entry.first));
    }
    std::set<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(installed)) {
        if (!entry.is_directory())
            found.insert(fs::relative(entry.path(), installed).string());
    }
    EXPECT_EQ(found, expected);
}

const QString kNext = QStringLiteral(HALCYRA_PAYLOAD_NEXT_DIR);
const QString kBad = QStringLiteral(HALCYRA_PAYLOAD_BAD_DIR);
const std::string kNextVersion = HALCYRA_NEXT_VERSION_TEXT;

TEST(PayloadVariants, EachPassesItsOwnInstallerOfTheNextVersion)
{
    for (const QString &payload : {kNext, kBad}) {
        SCOPED_TRACE(payload.toStdString());
        const Outcome run = runInstaller(payload + "/agent/halcyra-install", {"--verify-payload"});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(),
            "{\"files\":11,\"valid\":true,\"version\":\"" + kNextVersion + "\"}\n");
    }
}

TEST(PayloadVariants, OnlyTheNextReleaseCarriesANewService)
{
    for (const char *program : {"/agent/tovrin-service", "/agent/tovrin-ui"}) {
        SCOPED_TRACE(program);
        const std::string current = readAll(kPayload.toStdString() + program);
        const std::string next = readAll(kNext.toStdString() + program);
        EXPECT_NE(next, current);
        EXPECT_EQ(readAll(kBad.toStdString() + program), current);
        EXPECT_NE(next.find(kNextVersion), std::string::npos);
    }
}

TEST(PayloadVariants, AnInstallerRefusesAnotherPayloadsManifest)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path copy = fs::path(dir.path().toStdString()) / "payload";
    fs::copy(kNext.toStdString(), copy, fs::copy_options::recursive);
    fs::copy_file(kPayload.toStdString() + "/agent/halcyra-install", copy / "agent/halcyra-install",
        fs::copy_options::overwrite_existing);
    const Outcome run = runInstaller(
        QString::fromStdString((copy / "agent/halcyra-install").string()), {"--verify-payload"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
}

} // namespace
