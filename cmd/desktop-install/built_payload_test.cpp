// The payload the build assembles passes its own installer's check, and a copy with one changed
// byte does not; its service script installs what the helper's list names and nothing else, and
// stops before the service does when it cannot follow that list. The service update's test
// payloads pass too, each with an installer of the next version pinned to its own manifest.

#include "internal/base/crypto.h"
#include "internal/base/json.h"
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
#include <functional>
#include <iterator>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// exitCode stays -1 when the process did not finish within the limit or did not exit normally. In
// that case out and err stay empty.
struct Outcome
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Waits up to 60 s. On a timeout or a crash it kills the process and waits for it, so none is left
// running, and returns an Outcome with exitCode -1. Output is read only after the process ends.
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
    // The installer bundled in the payload's agent folder checks the payload it sits in.
    const Outcome run = runInstaller(kPayload + "/agent/halcyra-install", {"--verify-payload"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Compared byte for byte, including key order and the trailing newline. The files count is 11
    // and the version is 0.4.3.
    EXPECT_EQ(run.out.toStdString(), "{\"files\":11,\"valid\":true,\"version\":\"0.4.3\"}\n");
}

TEST(BuiltPayload, OneChangedByteIsRefusedWithoutOutput)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path copy = fs::path(dir.path().toStdString()) / "payload";
    // Works on a private copy, so the built payload is never altered.
    fs::copy(kPayload.toStdString(), copy, fs::copy_options::recursive);
    {
        // Opened for both reading and writing, so the rest of the file is kept. The file must be
        // longer than 1000 bytes for the seek to land inside it.
        std::fstream file(copy / "HalcyraRemote", std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(1000);
        const char byte = static_cast<char>(file.get());
        file.seekp(1000);
        // Flips only the lowest bit of the byte at offset 1000.
        file.put(static_cast<char>(byte ^ 0x01));
    }
    const QString installer = QString::fromStdString((copy / "agent/halcyra-install").string());
    EXPECT_EQ(runInstaller(installer, {"--verify-payload"}).exitCode, 1);
    // A refused check writes nothing to standard output. Each call here is a separate run of the
    // installer.
    EXPECT_TRUE(runInstaller(installer, {"--verify-payload"}).out.isEmpty());

    // The untouched copy still passes: only the byte made the difference.
    fs::copy_file(fs::path(kPayload.toStdString()) / "HalcyraRemote", copy / "HalcyraRemote",
        fs::copy_options::overwrite_existing);
    EXPECT_EQ(runInstaller(installer, {"--verify-payload"}).exitCode, 0);
}

TEST(BuiltPayload, UnknownOptionPrintsTheUsage)
{
    const Outcome run = runInstaller(kPayload + "/agent/halcyra-install", {"--repair"});
    // Exit code 2 marks a usage error, and the usage goes to standard error only.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.contains("validate pinned installation files without installing"));
    EXPECT_TRUE(run.err.contains("apply the service-verified release as SYSTEM"));
}

std::string readAll(const fs::path &path)
{
    // A file that cannot be opened reads as an empty string. The script cases rely on this to
    // treat an absent systemctl.log as "nothing asked".
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeProgram(const fs::path &path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Permissions become owner read, write and execute only, so the file can be run as a program.
    fs::permissions(path, fs::perms::owner_all);
}

// The payload's own service script over a staging folder as the root helper hands it over: the
// built payload with one more license, whose name holds a comma, staged by the installer, listed
// by stagePathList, and with the installing owner written by stageOwner. The service's checks and
// the service manager are stand-ins that agree to everything, and the service manager's notes what
// it is asked.
class ServiceScriptTest : public ::testing::Test
{
protected:
    // A comma inside a listed name checks that the path list keeps such a name whole.
    static constexpr const char *kCommaLicense = "licenses/NOTICE,2.txt";
    // Passed to the script as OWNER_UID and written by stageOwner as "uid:65534".
    inline static const std::string kOwner = "65534";

    void SetUp() override
    {
        // The test runs only as root.
        ASSERT_EQ(::geteuid(), 0u) << "the script hands the installation to root";
        ASSERT_TRUE(m_dir.isValid());
        fs::create_directories(m_base + "/tmp");
        fs::create_directories(m_root + "/var/lib/TovrinAgent/state");
        std::ofstream(m_root + "/var/lib/TovrinAgent/state/identity.dpapi") << "sealed";
        m_env.set("TMPDIR", m_base + "/tmp");
        // Puts a systemctl ahead on PATH that appends its arguments to systemctl.log and always
        // succeeds.
        writeProgram(m_base + "/bin/systemctl",
            "#!/bin/sh\necho \"$*\" >>'" + m_base + "/systemctl.log'\nexit 0\n");

        fs::copy(kPayload.toStdString(), m_payload, fs::copy_options::recursive);
        std::ofstream(m_payload + "/" + kCommaLicense) << "notice";
        auto manifest
            = base::json::ParseObject(readAll(m_payload + "/agent/install-manifest.json"));
        ASSERT_TRUE(manifest);
        (*manifest)[kCommaLicense] = base::Sha256Hex("notice");
        const std::string text = base::json::Encode(*manifest);
        std::ofstream(m_payload + "/agent/install-manifest.json", std::ios::trunc) << text;
        // The pin is the SHA-256 of exactly the bytes written, so sourceFiles and stagePayload
        // accept the edited manifest.
        m_pin = base::Sha256Hex(text);
        auto files = desktopinstall::sourceFiles(m_payload, m_pin);
        ASSERT_TRUE(files) << files.error().describe();
        m_files = *files;
    }

    // A new staging folder as the helper's copy is when its script starts.
    std::string stage()
    {
        // Stages the payload under the pin, then writes the path list (install-paths) and the
        // owner file (install-owner). It returns an empty string if staging fails, which the tests
        // assert against.
        auto staged = desktopinstall::stagePayload(m_payload, m_pin, m_files);
        EXPECT_TRUE(staged) << staged.error().cause.describe();
        if (!staged)
            return {};
        auto listed = desktopinstall::stagePathList(*staged, m_files);
        EXPECT_TRUE(listed) << listed.error().cause.describe();
        auto owned = desktopinstall::stageOwner(*staged, "uid:" + kOwner);
        EXPECT_TRUE(owned) << owned.error().cause.describe();
        // The staged service program is replaced with a script that only exits 0.
        writeProgram(*staged + "/build/tovrin-service", "#!/bin/sh\nexit 0\n");
        return *staged;
    }

    Outcome runScript(const std::string &staging)
    {
        QProcess script;
        QProcessEnvironment environment;
        // The environment starts empty, so only these variables reach the script. The test's bin
        // folder comes first on PATH, which makes the logging systemctl the one found.
        environment.insert("PATH", QString::fromStdString(m_base + "/bin:/usr/bin:/bin"));
        // Points the script's installation paths under m_root instead of the real system.
        environment.insert("HALCYRA_TEST_ROOT", QString::fromStdString(m_root));
        environment.insert("SERVER_URL", "https://halcyra.test");
        environment.insert("CA_FILE", "");
        environment.insert("SOURCE_STATE", "");
        environment.insert("OWNER_UID", QString::fromStdString(kOwner));
        script.setProcessEnvironment(environment);
        script.setWorkingDirectory(QString::fromStdString(staging));
        script.start(
            "/bin/sh", {QString::fromStdString(staging + "/scripts/install-agent-service.sh")});
        Outcome run;
        // On a timeout the Outcome keeps exitCode -1.
        if (!script.waitForFinished(60000))
            return run;
        run.exitCode = script.exitCode();
        run.out = script.readAllStandardOutput();
        run.err = script.readAllStandardError();
        return run;
    }

    std::set<std::string> installedFiles() const
    {
        std::set<std::string> found;
        std::error_code ec;
        // The error_code form makes a missing folder give an empty set instead of throwing.
        for (const auto &entry : fs::recursive_directory_iterator(m_installed, ec)) {
            if (!entry.is_directory())
                found.insert(fs::relative(entry.path(), m_installed).string());
        }
        return found;
    }

    // Declared first because the string members below are initialised from its path, and members
    // initialise in declaration order.
    QTemporaryDir m_dir;
    const std::string m_base = m_dir.path().toStdString();
    const std::string m_root = m_base + "/root";
    const std::string m_installed = m_root + "/opt/TovrinAgent";
    const std::string m_payload = m_base + "/payload";
    platform::ScopedEnv m_env;
    std::string m_pin;
    desktopinstall::PayloadFiles m_files;
};

// With a file the manifest does not list in each staged folder the script installs from.
TEST_F(ServiceScriptTest, InstallsWhatTheListNamesAndNothingElse)
{
    const std::string staging = stage();
    ASSERT_FALSE(staging.empty());
    // None of these files is in the manifest. qt.conf in particular carries a plugin path outside
    // the installation.
    for (const char *extra :
        {"build/extra", "desktop/qt.conf", "desktop/extra", "engine/extra", "third_party/extra"})
        std::ofstream(staging + "/" + extra) << "[Paths]\nPlugins=/home/someone/plugins\n";
    const Outcome run = runScript(staging);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();

    // Besides the listed files the script writes two files of its own. Files listed under setup/
    // are never installed.
    std::set<std::string> expected = {"desktop/manifest.json", "service.json"};
    for (const auto &entry : m_files) {
        if (!entry.first.starts_with("setup/"))
            expected.insert(desktopinstall::installedPath(entry.first));
    }
    EXPECT_TRUE(expected.contains(kCommaLicense));
    EXPECT_EQ(installedFiles(), expected);
    EXPECT_EQ(readAll(m_installed + "/" + kCommaLicense), "notice");
    // Installed for the owner handed over.
    const auto config = base::json::ParseObject(readAll(m_installed + "/service.json"));
    ASSERT_TRUE(config);
    // The owner in service.json is the one staged, "uid:65534".
    EXPECT_EQ((*config)["owner_sid"], "uid:" + kOwner);
}

// Anything the script cannot install from stops it, in PAYLOAD (the files and their list) or
// OWNER (whom the installation is for), before the service is stopped and before an installed
// file changes.
TEST_F(ServiceScriptTest, AListItCannotFollowStopsBeforeTheServiceStops)
{
    struct Case
    {
        const char *name;
        std::function<void(const std::string &staging)> spoil;
        // The stage name the script must print on standard output. It defaults to PAYLOAD and is
        // set to OWNER for the owner cases.
        const char *stage = "PAYLOAD";
    };
    // Reads install-paths, applies change and writes the result back in place.
    const auto rewriteList = [](const std::string &staging, const auto &change) {
        const std::string list = staging + "/install-paths";
        const std::string text = change(readAll(list));
        std::ofstream(list, std::ios::binary | std::ios::trunc) << text;
    };
    const auto writeOwner = [](std::string text) {
        return [text](const std::string &staging) {
            std::ofstream(staging + "/install-owner", std::ios::binary | std::ios::trunc) << text;
        };
    };
    // "cut short" cases drop the final character, so the last line loses its newline. 4294967296
    // is 2^32, one past the largest 32-bit user id. uid 1000 differs from the OWNER_UID the script
    // is given.
    const Case cases[] = {
        {"listed file missing",
            [](const std::string &staging) {
                fs::remove(staging + "/third_party/THIRD-PARTY-NOTICES.txt");
            }},
        {"listed file with a comma missing",
            [](const std::string &staging) { fs::remove(staging + "/third_party/NOTICE,2.txt"); }},
        {"list missing",
            [](const std::string &staging) { fs::remove(staging + "/install-paths"); }},
        {"list cut short",
            [&](const std::string &staging) {
                rewriteList(staging, [](std::string text) {
                    text.pop_back();
                    return text;
                });
            }},
        {"list empty",
            [&](const std::string &staging) {
                rewriteList(staging, [](const std::string &) { return std::string(); });
            }},
        {"path of no staged place",
            [&](const std::string &staging) {
                rewriteList(staging, [](std::string text) { return text + "licenses/a/b\n"; });
            }},
        {"owner missing",
            [](const std::string &staging) { fs::remove(staging + "/install-owner"); }, "OWNER"},
        {"owner a link to the right owner",
            [](const std::string &staging) {
                fs::rename(staging + "/install-owner", staging + "/owner-elsewhere");
                // The link resolves to a file with exactly the right content, so only its being a
                // link is at fault.
                fs::create_symlink(staging + "/owner-elsewhere", staging + "/install-owner");
            },
            "OWNER"},
        {"owner empty", writeOwner(""), "OWNER"},
        {"owner cut short", writeOwner("uid:" + kOwner), "OWNER"},
        {"owner of two lines", writeOwner("uid:" + kOwner + "\nuid:" + kOwner + "\n"), "OWNER"},
        {"owner without its prefix", writeOwner(kOwner + "\n"), "OWNER"},
        {"owner with a leading zero", writeOwner("uid:0" + kOwner + "\n"), "OWNER"},
        {"owner beyond a user id", writeOwner("uid:4294967296\n"), "OWNER"},
        {"owner root", writeOwner("uid:0\n"), "OWNER"},
        {"owner not the installing one", writeOwner("uid:1000\n"), "OWNER"},
    };
    // An installed service, which a stop would reach.
    const std::string unitFile = m_root + "/etc/systemd/system/tovrin-service.service";
    // With a unit file present, a stop of the service would have something to reach.
    fs::create_directories(fs::path(unitFile).parent_path());
    std::ofstream(unitFile) << "[Service]\n";
    // Each case starts again: an installed folder holding only tovrin-service with the text
    // "installed", no systemctl log, and a fresh staging folder.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_installed);
        fs::create_directories(m_installed);
        std::ofstream(m_installed + "/tovrin-service") << "installed";
        fs::remove(m_base + "/systemctl.log");
        const std::string staging = stage();
        ASSERT_FALSE(staging.empty());
        c.spoil(staging);
        const Outcome run = runScript(staging);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out.toStdString(), std::string(c.stage) + "\n");
        // An empty log means systemctl was never run, so the service was neither stopped nor
        // touched.
        EXPECT_EQ(readAll(m_base + "/systemctl.log"), "") << "nothing was asked of the service";
        // The installed folder must be exactly as the case set it up.
        EXPECT_EQ(installedFiles(), std::set<std::string> {"tovrin-service"});
        EXPECT_EQ(readAll(m_installed + "/tovrin-service"), "installed");
    }
}

const QString kNext = QStringLiteral(HALCYRA_PAYLOAD_NEXT_DIR);
const QString kBad = QStringLiteral(HALCYRA_PAYLOAD_BAD_DIR);
const std::string kNextVersion = HALCYRA_NEXT_VERSION_TEXT;

TEST(PayloadVariants, EachPassesItsOwnInstallerOfTheNextVersion)
{
    // The next release and the bad release both verify with their own installers at the next
    // version, with 11 files.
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
    // Only the next release carries changed service and UI programs, and the next version's text
    // appears inside them. The bad release keeps the current ones byte for byte.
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
    // The current payload's installer, whose pin belongs to its own manifest, replaces the next
    // release's installer.
    fs::copy_file(kPayload.toStdString() + "/agent/halcyra-install", copy / "agent/halcyra-install",
        fs::copy_options::overwrite_existing);
    const Outcome run = runInstaller(
        QString::fromStdString((copy / "agent/halcyra-install").string()), {"--verify-payload"});
    // The other manifest fails the pin, so the check exits 1 and prints nothing.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
}

} // namespace
