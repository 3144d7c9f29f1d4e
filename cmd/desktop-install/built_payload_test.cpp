// The payload the build assembles passes its own installer's check, and a copy with one changed
// byte does not. So do the service update's test payloads, each with an installer of the next
// version pinned to its own manifest.

#include "internal/desktopinstall/payload.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <iterator>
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
