// The payload the build assembles passes its own installer's check, and a copy with one changed
// byte does not.

#include "internal/desktopinstall/payload.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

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

} // namespace
