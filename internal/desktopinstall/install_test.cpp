// The installer as the user runs it and the root helper it raises, over a payload tree, a
// private testing root and stand-ins for the elevation and the setup script.

#include "internal/desktopinstall/install.h"

#include "internal/base/native_frame.h"
#include "internal/clientdiag/queue.h"
#include "internal/desktopinstall/existing_install.h"
#include "internal/desktopinstall/install_helper.h"
#include "internal/desktopinstall/installed.h"
#include "internal/desktopinstall/payload_fixture.h"
#include "internal/identity/identity.h"
#include "internal/platform/folders.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/test_env.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

namespace desktopinstall {
namespace {

using testing_support::Payload;
namespace fs = std::filesystem;

// The origin every test installs for; it is https, and the HttpOrigin case shows an http origin
// being refused at PREPARE.
constexpr const char *kServer = "https://halcyra.example";
// The uid the fake owner reports and the one the staging folder is handed to; kConfigOf's
// "uid:65534" is built to match it.
constexpr std::uint32_t kOwner = 65534;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string rather
// than an error, so callers that care about absence use fs::exists instead.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates missing parent folders and replaces any earlier content. The mode is set with chmod
// afterwards because the mode of a newly created file depends on the umask, and tests rely on
// exact modes such as 0600, 0666 or 0755.
void writeFile(const std::string &path, std::string_view bytes, mode_t mode = 0644)
{
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // chmod runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

// Every payload file at its installed place, optionally with one byte changed in one of them.
void installFiles(const PayloadFiles &files, const std::string &changed = {})
{
    // Entries under setup/ belong to the setup script and have no installed place, so they are
    // skipped.
    for (const auto &[path, bytes] : files) {
        if (path.starts_with("setup/"))
            continue;
        std::string content(bytes.view());
        // Flipping the low bit of the first byte keeps the file's size and changes its content, so
        // any check that notices the change must be comparing content, not size.
        if (path == changed)
            content[0] ^= 1;
        // installedPath maps a payload path to its place under the installation folder, which sits
        // inside the testing root.
        writeFile(installationFolder() + "/" + installedPath(path), content);
    }
}

// A service manager over the unit files of the testing root.
class FakeManager final : public platform::ServiceManager
{
public:
    base::Result<bool> exists(const std::string &unit) override
    {
        return fs::exists(platform::unitFilePath(unit));
    }
    base::Result<platform::ServiceStatus> status(const std::string &) override
    {
        return platform::ServiceStatus {};
    }
    base::Status start(const std::string &) override { return {}; }
    // Each stopped unit is recorded, so a test can check that removing a failed installation
    // stopped the agent.
    base::Status stop(const std::string &unit) override
    {
        stopped.push_back(unit);
        return {};
    }
    base::Result<platform::StartType> startType(const std::string &) override
    {
        return platform::StartType::OnDemand;
    }
    // Only removes the enable link, which is how disabling shows up under the testing root; an
    // already missing link is ignored through the error code.
    base::Status setStartType(const std::string &unit, platform::StartType) override
    {
        std::error_code ec;
        fs::remove(platform::enableLinkPath(unit), ec);
        return {};
    }
    base::Status grantOwner(const std::string &, std::uint32_t, unsigned) override { return {}; }
    // Detached runs are not part of these tests, so both calls fail.
    base::Result<std::string> runDetached(
        const std::vector<std::string> &, const std::map<std::string, std::string> &) override
    {
        return base::fail("not here");
    }
    base::Result<int> waitDetached(const std::string &, std::chrono::milliseconds) override
    {
        return base::fail("not here");
    }
    std::vector<std::string> stopped;
};

// A testing root, a temporary folder and a data folder of the test's own, and a payload.
class InstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The installer checks folder ownership and refuses a helper that root does not own, and
        // those checks only hold when the test itself runs as root.
        ASSERT_EQ(::geteuid(), 0u) << "the installer's checks need root-owned folders";
        // Redirects every system path the code builds, such as units, state and the installation
        // folder, into this test's own temporary folder.
        m_env.set("HALCYRA_TEST_ROOT", m_root.path().toStdString());
        // Staging folders are created under TMPDIR, so stagingLeft only has to scan m_temp.
        m_env.set("TMPDIR", m_temp.path().toStdString());
        m_env.set("XDG_DATA_HOME", m_data.path().toStdString());
        fs::create_directories(platform::systemRunDir());
        m_payload.write();
        // The helper stub is created by this root process, so it is root-owned; HelperNotRootOwned
        // hands it to kOwner to make that check fail.
        m_helper = m_payload.path("agent/halcyra-install-helper");
        writeFile(m_helper, "#!/bin/sh\n", 0755);
        m_owner.setUid(kOwner);
        m_context.root = m_payload.root;
        m_context.pin = m_payload.pin;
        m_context.process = &m_owner;
        // Elevation is replaced by raise, so no prompt is shown and no real helper runs.
        m_context.runElevated = [this](const platform::ElevatedRun &run) { return raise(run); };
    }

    // The helper's stand-in: notes what it was given, answers as the test says.
    base::Result<int> raise(const platform::ElevatedRun &run)
    {
        // Every run is recorded, so a test can check that there was exactly one run, or none at
        // all.
        m_runs.push_back(run);
        // Reads standard input once, up to 64 KiB. A failed or empty read leaves m_stdin empty
        // instead of using a negative length.
        if (run.stdinFd >= 0) {
            char buffer[65536];
            const ssize_t n = ::read(run.stdinFd, buffer, sizeof buffer);
            m_stdin.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        // The installer's arguments are "--server <origin> --staging <folder> ...", so index 3 is
        // the staging folder.
        const std::string staging = run.args.at(3);
        m_stagedFiles = 0;
        // Counts the regular files present while the helper "runs". Staging is removed afterwards,
        // so this count is the only trace of what was staged.
        for (const auto &entry : fs::recursive_directory_iterator(staging))
            m_stagedFiles += entry.is_regular_file() ? 1 : 0;
        // Stands in for a successful script. With m_installs off nothing is installed, and the
        // installer's own VERIFY has to catch it even though the helper reports success.
        if (m_installs)
            installFiles(*sourceFiles(m_payload.root, m_payload.pin));
        // With m_result reset, no result.json is written, which is the NoResult case.
        if (m_result)
            writeFile(staging + "/result.json", *m_result, 0600);
        // 126 and 127 are the elevation's own failures; 0 and 1 are the helper's answers.
        return m_helperStatus;
    }

    // Saves an identity for the given server, sealed in user scope under the test's data folder,
    // and returns the path to hand to install.
    std::string identitySource(const std::string &server)
    {
        const std::string source = m_data.path().toStdString() + "/portable";
        identity::Identity saved;
        saved.server = server;
        saved.deviceId = "123456789012";
        saved.secret = "device-secret";
        saved.unattendedPassword = "Unattended-1";
        EXPECT_TRUE(identity::saveIdentity(source, platform::ProtectionScope::User, saved));
        return source;
    }

    // Writes the existing installation's configuration, which install compares with the server and
    // the owner at the OWNER stage.
    void writeConfig(const std::string &text)
    {
        writeFile(installationFolder() + "/service.json", text);
    }

    // True while any "Halcyra-Install-" folder remains in TMPDIR. Tests call it after success and
    // after every failure to show that staging is always cleaned up.
    bool stagingLeft() const
    {
        for (const auto &entry : fs::directory_iterator(m_temp.path().toStdString())) {
            if (entry.path().filename().string().starts_with("Halcyra-Install-"))
                return true;
        }
        return false;
    }

    QTemporaryDir m_root;
    QTemporaryDir m_temp;
    QTemporaryDir m_data;
    platform::ScopedEnv m_env;
    Payload m_payload;
    std::string m_helper;
    platform::FakeIdentity m_owner;
    InstallContext m_context;
    std::vector<platform::ElevatedRun> m_runs;
    std::string m_stdin;
    int m_stagedFiles = 0;
    bool m_installs = true;
    std::optional<std::string> m_result = std::string(R"({"ok":true,"stage":"","system_code":0})");
    int m_helperStatus = 0;
};

TEST_F(InstallerTest, InstallsThroughTheHelperWithTheCarriedIdentity)
{
    // A matching server and identity source make the installer carry the identity, so
    // "--owner-state" is expected last and a native frame arrives on standard input.
    const std::string source = identitySource(kServer);
    auto installed = install(m_context, kServer, source);
    ASSERT_TRUE(installed) << installed.error().code << " " << installed.error().stage << " "
                           << installed.error().cause.describe();
    ASSERT_EQ(m_runs.size(), 1u);
    EXPECT_EQ(m_runs[0].program, m_helper);
    EXPECT_EQ(m_runs[0].args.at(0), "--server");
    EXPECT_EQ(m_runs[0].args.at(1), kServer);
    EXPECT_EQ(m_runs[0].args.back(), "--owner-state");
    // The payload, its manifest and the application's manifest were staged.
    EXPECT_EQ(m_stagedFiles, static_cast<int>(m_payload.files.size()) + 2);
    // Decodes the single native frame the installer wrote into the helper's standard input.
    base::StringReader frame(m_stdin);
    auto body = base::ReadNativeBody(frame);
    ASSERT_TRUE(body);
    auto carried = identity::parseIdentityJson(body->text());
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->deviceId, "123456789012");
    EXPECT_EQ(carried->unattendedPassword, "Unattended-1");
    // Staging is gone even after success.
    EXPECT_FALSE(stagingLeft());
}

// One failing run of the installer. arrange prepares the fixture, the server or the identity
// source, and the expected record follows; systemCode and exitCode default to 0.
struct StageCase
{
    const char *name;
    std::function<void(InstallerTest &, std::string &server, std::string &source)> arrange;
    const char *code;
    const char *stage;
    std::int64_t systemCode = 0;
    std::int64_t exitCode = 0;
};

// The using declarations make the fixture's protected members public, so the free lambdas in the
// instantiation can reach them through static_cast. The cast is valid because the object under
// test really is an InstallerStages.
class InstallerStages : public InstallerTest, public ::testing::WithParamInterface<StageCase>
{
public:
    using InstallerTest::identitySource;
    using InstallerTest::m_helper;
    using InstallerTest::m_helperStatus;
    using InstallerTest::m_installs;
    using InstallerTest::m_owner;
    using InstallerTest::m_payload;
    using InstallerTest::m_result;
    using InstallerTest::writeConfig;
};

TEST_P(InstallerStages, FailWithTheirRecord)
{
    std::string server = kServer;
    std::string source;
    // source stays empty unless arrange sets it, so most cases install without carrying an
    // identity.
    GetParam().arrange(*this, server, source);
    auto installed = install(m_context, server, source);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().code, GetParam().code) << installed.error().cause.describe();
    EXPECT_EQ(installed.error().stage, GetParam().stage) << installed.error().cause.describe();
    EXPECT_EQ(installed.error().systemCode, GetParam().systemCode);
    EXPECT_EQ(installed.error().exitCode, GetParam().exitCode);
    // Besides matching the expected fields, every failure must form a consistent record.
    EXPECT_TRUE(Valid(installed.error()));
    EXPECT_FALSE(stagingLeft());
}

// An unclosed object with a matching server and owner; the certificate cases append "ca_file" and
// the closing brace, so only the certificate can decide the outcome.
const std::string kConfigOf = R"({"server":"https://halcyra.example","owner_sid":"uid:65534")";

INSTANTIATE_TEST_SUITE_P(Cases, InstallerStages,
    ::testing::Values(
        StageCase {"RootCaller",
            [](InstallerTest &t, std::string &, std::string &) {
                // The caller itself is root, which PREPARE refuses.
                static_cast<InstallerStages &>(t).m_owner.setElevated(true);
            },
            "INSTALL_STAGE_FAILED", "PREPARE"},
        StageCase {"HttpOrigin",
            [](InstallerTest &, std::string &server, std::string &) {
                server = "http://halcyra.example";
            },
            "INSTALL_STAGE_FAILED", "PREPARE"},
        StageCase {"PayloadChanged",
            [](InstallerTest &t, std::string &, std::string &) {
                // The payload is changed after it was pinned, so its manifest check fails.
                static_cast<InstallerStages &>(t).m_payload.writeFile("HalcyraRemote", "changed");
            },
            "INSTALL_PAYLOAD_INVALID", "PAYLOAD"},
        StageCase {"OtherServer",
            [](InstallerTest &t, std::string &, std::string &) {
                static_cast<InstallerStages &>(t).writeConfig(
                    R"({"server":"https://other.example","owner_sid":"uid:65534"})");
            },
            "INSTALL_OWNER_MISMATCH", "OWNER"},
        StageCase {"OtherOwner",
            [](InstallerTest &t, std::string &, std::string &) {
                static_cast<InstallerStages &>(t).writeConfig(
                    R"({"server":"https://halcyra.example","owner_sid":"uid:1000"})");
            },
            "INSTALL_OWNER_MISMATCH", "OWNER"},
        StageCase {"BrokenConfig",
            [](InstallerTest &t, std::string &, std::string &) {
                // Configuration that does not parse is treated like a mismatch, not as a separate
                // error.
                static_cast<InstallerStages &>(t).writeConfig(R"({"server":)");
            },
            "INSTALL_OWNER_MISMATCH", "OWNER"},
        StageCase {"CertificateNotProtected",
            [](InstallerTest &t, std::string &, std::string &) {
                const std::string ca = installationFolder() + "/ca.crt";
                // A world-writable certificate is refused at OWNER, before any attempt to use it.
                writeFile(ca, "certificate", 0666);
                static_cast<InstallerStages &>(t).writeConfig(
                    kConfigOf + R"(,"ca_file":")" + ca + "\"}");
            },
            "INSTALL_STAGE_FAILED", "OWNER"},
        StageCase {"CertificateOver1MiB",
            [](InstallerTest &t, std::string &, std::string &) {
                const std::string ca = installationFolder() + "/ca.crt";
                // A sparse file exactly one byte over the limit, with mode 0644, so its size is
                // the only thing wrong.
                testing_support::sparseFile(ca, kMaxCertificateBytes + 1);
                ::chmod(ca.c_str(), 0644);
                static_cast<InstallerStages &>(t).writeConfig(
                    kConfigOf + R"(,"ca_file":")" + ca + "\"}");
            },
            "INSTALL_STAGE_FAILED", "OWNER"},
        StageCase {"CertificateNotUsable",
            [](InstallerTest &t, std::string &, std::string &) {
                const std::string ca = installationFolder() + "/ca.crt";
                // The file is protected and small, so it passes OWNER and fails only when it is
                // used at TRUST.
                writeFile(ca, "not a certificate", 0644);
                static_cast<InstallerStages &>(t).writeConfig(
                    kConfigOf + R"(,"ca_file":")" + ca + "\"}");
            },
            "INSTALL_STAGE_FAILED", "TRUST"},
        StageCase {"IdentityOfAnotherServer",
            [](InstallerTest &t, std::string &, std::string &source) {
                source = static_cast<InstallerStages &>(t).identitySource("https://other.example");
            },
            "INSTALL_STAGE_FAILED", "IDENTITY"},
        StageCase {"HelperNotRootOwned",
            [](InstallerTest &t, std::string &, std::string &) {
                // A helper the user owns is refused before elevation, and EPERM is reported as the
                // system code.
                ASSERT_EQ(::chown(static_cast<InstallerStages &>(t).m_helper.c_str(), kOwner, kOwner),
                    0);
            },
            "INSTALL_UAC_FAILED", "UAC", EPERM},
        StageCase {"PromptDismissed",
            [](InstallerTest &t, std::string &, std::string &) {
                // Status 126 is mapped to a cancelled prompt with system code 1223; status 127 is
                // a failed elevation with no system code.
                static_cast<InstallerStages &>(t).m_helperStatus = 126;
            },
            "INSTALL_UAC_CANCELLED", "UAC", 1223},
        StageCase {"ElevationUnavailable",
            [](InstallerTest &t, std::string &, std::string &) {
                static_cast<InstallerStages &>(t).m_helperStatus = 127;
            },
            "INSTALL_UAC_FAILED", "UAC"},
        StageCase {"ServiceDidNotStart",
            [](InstallerTest &t, std::string &, std::string &) {
                auto &s = static_cast<InstallerStages &>(t);
                s.m_helperStatus = 1;
                // The helper's own record sets the stage and the system code, and the helper's
                // exit status 1 is kept as exitCode.
                s.m_result = R"({"ok":false,"stage":"START","system_code":5})";
            },
            "INSTALL_SERVICE_FAILED", "START", 5, 1},
        StageCase {"NoResult",
            [](InstallerTest &t, std::string &, std::string &) {
                auto &s = static_cast<InstallerStages &>(t);
                s.m_helperStatus = 1;
                s.m_result.reset();
            },
            "INSTALL_RESULT_MISSING", "RESULT", 0, 1},
        StageCase {"NothingInstalled",
            [](InstallerTest &t, std::string &, std::string &) {
                static_cast<InstallerStages &>(t).m_installs = false;
            },
            "INSTALL_STAGE_FAILED", "VERIFY"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(InstallerTest, RootCallerIsRefusedBeforeAnythingIsStaged)
{
    m_owner.setElevated(true);
    // No elevated run takes place, so nothing is staged for a root caller.
    EXPECT_FALSE(install(m_context, kServer, {}));
    EXPECT_TRUE(m_runs.empty());
}

TEST_F(InstallerTest, FailureIsRecordedWithTheDeviceInTheCoresQueue)
{
    const std::string source = identitySource(kServer);
    Failure failure = makeFailure(kUacCancelled, "UAC");
    failure.systemCode = 1223;
    // The failure is queued for the server's user directory, and the device id is read from the
    // identity source.
    recordInstallFailure(kServer, source, failure);
    clientdiag::Queue queue(clientdiag::UserDirectory(kServer));
    const auto events = queue.Pending();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].component, "installer");
    EXPECT_EQ(events[0].operation, "install");
    EXPECT_EQ(events[0].code, "INSTALL_UAC_CANCELLED");
    EXPECT_EQ(events[0].stage, "UAC");
    EXPECT_EQ(events[0].systemCode, 1223);
    EXPECT_EQ(events[0].deviceId, "123456789012");
}

// The root helper over a staging folder the installer made.
class HelperTest : public InstallerTest
{
protected:
    void SetUp() override
    {
        InstallerTest::SetUp();
        // The payload is checked against its pin and staged exactly as the installer would do it,
        // so each helper test starts from a folder the user's check accepted.
        auto files = sourceFiles(m_payload.root, m_payload.pin);
        ASSERT_TRUE(files);
        m_files = *files;
        auto staged = stagePayload(m_payload.root, m_payload.pin, m_files);
        ASSERT_TRUE(staged);
        m_staging = *staged;
        // The helper accepts only a staging folder owned by the owner;
        // RefusesAStagingFolderThatIsNotTheOwners undoes this.
        ASSERT_EQ(::chown(m_staging.c_str(), kOwner, kOwner), 0);
        m_admin.setElevated(true);
        m_helperContext.pin = m_payload.pin;
        m_helperContext.process = &m_admin;
        m_helperContext.manager = &m_manager;
        // The owner arrives as a decimal string, the way PKEXEC_UID does.
        m_helperContext.ownerUid = std::to_string(kOwner);
        // An empty reader by default; tests that carry an identity replace m_input with a framed
        // one before running.
        m_helperContext.input = &m_input;
        m_helperContext.run
            = [this](const std::vector<std::string> &argv, const std::string &folder,
                  const std::map<std::string, std::string> &env) {
                  return script(argv, folder, env);
              };
    }

    // The setup script's stand-in: installs the payload (one byte changed when asked),
    // registers the unit and writes its result.
    base::Result<int> script(const std::vector<std::string> &argv, const std::string &folder,
        const std::map<std::string, std::string> &env)
    {
        // The list and the owner files are read now because the helper's copy is removed once the
        // script returns.
        m_scriptArgs = argv;
        m_scriptEnv = env;
        m_scriptFolder = folder;
        m_scriptList = readFile(folder + "/" + std::string(kStagedPathList));
        m_scriptOwner = readFile(folder + "/" + std::string(kStagedOwner));
        installFiles(m_files, m_changed);
        // The unit file is what FakeManager::exists looks at, so after this the agent counts as
        // registered.
        writeFile(platform::unitFilePath(platform::kAgentUnit), "[Service]\n");
        writeFile(installationFolder() + "/service.json", "{}");
        writeFile(argv.at(5), R"({"ok":true,"stage":"","system_code":0})", 0600);
        return 0;
    }

    // The install command line, with extras such as "--owner-state" appended.
    int runHelper(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--server", kServer, "--staging", m_staging};
        args.insert(args.end(), extra.begin(), extra.end());
        return desktopinstall::runHelper(m_helperContext, args);
    }

    // The record in the user's folder after the helper's run, or empty when the helper handed none
    // back.
    std::string handedBack() const { return readFile(m_staging + "/result.json"); }

    PayloadFiles m_files;
    std::string m_staging;
    platform::FakeIdentity m_admin;
    FakeManager m_manager;
    base::StringReader m_input {std::string()};
    HelperContext m_helperContext;
    std::string m_changed;
    std::vector<std::string> m_scriptArgs;
    std::map<std::string, std::string> m_scriptEnv;
    std::string m_scriptFolder;
    std::string m_scriptList;
    std::string m_scriptOwner;
};

TEST_F(HelperTest, InstallsFromItsOwnCopyAndHandsTheResultBack)
{
    EXPECT_EQ(runHelper(), 0);
    EXPECT_EQ(handedBack(), R"({"ok":true,"stage":"","system_code":0})");
    struct stat st
    {
    };
    ASSERT_EQ(::stat((m_staging + "/result.json").c_str(), &st), 0);
    // The result is handed back owned by the user, so the unelevated installer can read it and
    // remove it.
    EXPECT_EQ(st.st_uid, kOwner);
    // The script ran from the helper's root-only copy, which is gone again.
    ASSERT_FALSE(m_scriptFolder.empty());
    EXPECT_NE(m_scriptFolder, m_staging);
    EXPECT_EQ(m_scriptArgs.at(0), "/bin/sh");
    EXPECT_EQ(m_scriptArgs.at(1), m_scriptFolder + "/scripts/invoke-agent-install.sh");
    // PKEXEC_UID is passed on to the script unchanged.
    EXPECT_EQ(m_scriptEnv.at("PKEXEC_UID"), std::to_string(kOwner));
    EXPECT_FALSE(fs::exists(m_scriptFolder));
    // The script is told what to install by the helper's own list of the files it checked, one
    // path a line, and for whom by the helper's own line; it reads no manifest and no
    // configuration itself.
    std::string list;
    for (const auto &entry : m_files)
        list += entry.first + "\n";
    EXPECT_EQ(m_scriptList, list);
    EXPECT_EQ(m_scriptOwner, "uid:" + std::to_string(kOwner) + "\n");
}

TEST_F(HelperTest, TheListOfPathsAndTheOwnerNeverComeFromTheUser)
{
    // Each file is planted on its own and removed before the next one, so every run is refused for
    // just one of them.
    for (const std::string_view name : {kStagedPathList, kStagedOwner}) {
        SCOPED_TRACE(name);
        const std::string file = m_staging + "/" + std::string(name);
        writeFile(file, name == kStagedOwner ? "uid:1000\n" : "licenses/elsewhere\n", 0600);
        EXPECT_EQ(runHelper(), 1);
        // Both are refused at COPY, before the script could read them.
        EXPECT_EQ(handedBack(), R"({"ok":false,"stage":"COPY","system_code":0})");
        EXPECT_TRUE(m_scriptArgs.empty()) << "nothing ran";
        fs::remove(file);
    }
}

TEST_F(HelperTest, SealsTheIdentityFromStandardInputForTheMachine)
{
    identity::Identity carried;
    carried.server = kServer;
    carried.deviceId = "123456789012";
    carried.secret = "device-secret";
    base::StringWriter frame;
    ASSERT_TRUE(base::WriteNativeText(frame, identity::identityJson(carried)));
    // Replaces the empty default reader with the framed identity before the helper reads it.
    m_input = base::StringReader(frame.data);
    std::optional<identity::Identity> sealed;
    m_helperContext.run = [&](const std::vector<std::string> &argv, const std::string &folder,
                              const std::map<std::string, std::string> &env) {
        const auto at = std::find(argv.begin(), argv.end(), "--source-state");
        if (at != argv.end()) {
            auto loaded = identity::LoadIdentity(*(at + 1));
            if (loaded)
                sealed = *loaded;
            // Sealed with the machine's key, which only root can read.
            EXPECT_TRUE(
                fs::exists(platform::protectionKeyPath(platform::ProtectionScope::Machine)));
        }
        return script(argv, folder, env);
    };
    EXPECT_EQ(runHelper({"--owner-state"}), 0);
    ASSERT_TRUE(sealed);
    // The identity sealed for the machine equals the one that was carried, field by field.
    EXPECT_EQ(*sealed, carried);
}

TEST_F(HelperTest, RefusesAnIdentityOfAnotherServer)
{
    identity::Identity carried;
    carried.server = "https://other.example";
    base::StringWriter frame;
    ASSERT_TRUE(base::WriteNativeText(frame, identity::identityJson(carried)));
    m_input = base::StringReader(frame.data);
    // The identity is refused at IDENTITY before the script runs.
    EXPECT_EQ(runHelper({"--owner-state"}), 1);
    EXPECT_EQ(handedBack(), R"({"ok":false,"stage":"IDENTITY","system_code":0})");
    EXPECT_TRUE(m_scriptArgs.empty());
}

TEST_F(HelperTest, RefusesAPayloadFileChangedAfterTheUsersCheck)
{
    // The file is replaced in the user's folder after the user's check passed. The helper's own
    // check against the pin catches it, and nothing is installed.
    writeFile(m_staging + "/engine/brisko_host", "swapped after the check", 0600);
    EXPECT_EQ(runHelper(), 1);
    EXPECT_EQ(handedBack(), R"({"ok":false,"stage":"PAYLOAD","system_code":0})");
    EXPECT_TRUE(m_scriptArgs.empty()) << "nothing ran";
    EXPECT_FALSE(fs::exists(installationFolder()));
}

TEST_F(HelperTest, RefusesFilesTheManifestDoesNotList)
{
    // Added while the password prompt is open: a root service would load Qt plugins from a
    // folder the user chose.
    writeFile(m_staging + "/build/extra", "anything", 0600);
    writeFile(m_staging + "/desktop/qt.conf", "[Paths]\nPlugins=/home/someone/plugins\n", 0600);
    EXPECT_EQ(runHelper(), 1);
    EXPECT_EQ(handedBack(), R"({"ok":false,"stage":"COPY","system_code":0})");
    EXPECT_TRUE(m_scriptArgs.empty()) << "nothing ran";
    EXPECT_FALSE(fs::exists(installationFolder()));
}

TEST_F(HelperTest, FreshInstallationFailingVerifyLeavesNoUnitAndNoInstalledFile)
{
    // One byte of an installed file differs, so the helper's VERIFY fails after the script
    // reported success.
    m_changed = "halcyra-core";
    EXPECT_EQ(runHelper(), 1);
    EXPECT_EQ(handedBack(), R"({"ok":false,"stage":"VERIFY","system_code":0})");
    EXPECT_FALSE(m_scriptArgs.empty());
    // No earlier installation existed, so the unit, the installation folder and a stopped agent
    // all show that it was removed again.
    EXPECT_FALSE(fs::exists(platform::unitFilePath(platform::kAgentUnit)));
    EXPECT_FALSE(fs::exists(installationFolder()));
    EXPECT_EQ(m_manager.stopped, std::vector<std::string> {platform::kAgentUnit});
}

TEST_F(HelperTest, AnInstallationOverAnOlderOneIsKeptWhenVerifyFails)
{
    // An earlier unit and configuration make this an update, so a failed VERIFY leaves what was
    // installed in place.
    writeFile(platform::unitFilePath(platform::kAgentUnit), "[Service]\n");
    writeFile(installationFolder() + "/service.json",
        R"({"server":"https://halcyra.example","owner_sid":"uid:65534"})");
    m_changed = "halcyra-core";
    EXPECT_EQ(runHelper(), 1);
    EXPECT_EQ(handedBack(), R"({"ok":false,"stage":"VERIFY","system_code":0})");
    EXPECT_TRUE(fs::exists(platform::unitFilePath(platform::kAgentUnit)));
}

TEST_F(HelperTest, RefusesAStagingFolderThatIsNotTheOwners)
{
    // The folder now belongs to root, not to the owner, so the helper refuses it and writes
    // nothing there.
    ASSERT_EQ(::chown(m_staging.c_str(), 0, 0), 0);
    EXPECT_EQ(runHelper(), 1);
    EXPECT_TRUE(m_scriptArgs.empty());
    EXPECT_FALSE(fs::exists(m_staging + "/result.json")) << "nothing handed to a stranger";
}

TEST_F(HelperTest, RefusesWithoutRootOrOwner)
{
    // Not running as root is refused.
    m_admin.setElevated(false);
    EXPECT_EQ(runHelper(), 1);
    m_admin.setElevated(true);
    // An owner of uid 0 is refused as well.
    m_helperContext.ownerUid = "0";
    EXPECT_EQ(runHelper(), 1);
    EXPECT_TRUE(m_scriptArgs.empty());
}

TEST_F(HelperTest, UninstallRemovesWhatAnInstallationMade)
{
    // A real installation first, then the files that enabling the service, the owners' rule and
    // sealed state would add.
    ASSERT_EQ(runHelper(), 0);
    writeFile(platform::enableLinkPath(platform::kAgentUnit), "");
    writeFile(platform::ownerRulePath(platform::kAgentUnit), "// owners: 65534\n");
    writeFile(platform::systemStateDir() + "/TovrinAgent/state/identity.dpapi", "sealed", 0600);
    writeFile(platform::protectionKeyPath(platform::ProtectionScope::Machine), "key", 0600);
    // Uninstalling takes no other argument.
    EXPECT_EQ(desktopinstall::runHelper(m_helperContext, {"--uninstall"}), 0);
    for (const std::string &gone :
        {installationFolder(), platform::unitFilePath(platform::kAgentUnit),
            platform::enableLinkPath(platform::kAgentUnit),
            platform::ownerRulePath(platform::kAgentUnit),
            platform::systemStateDir() + "/TovrinAgent",
            platform::systemStateDir() + "/HalcyraRemote"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
}

TEST(HelperOptions, CommandLines)
{
    HelperOptions options;
    EXPECT_TRUE(parseHelperOptions({"--uninstall"}, options));
    EXPECT_TRUE(options.uninstall);
    options = {};
    EXPECT_TRUE(
        parseHelperOptions({"--server", kServer, "--staging", "/tmp/x", "--owner-state"}, options));
    EXPECT_EQ(options.server, kServer);
    EXPECT_EQ(options.staging, "/tmp/x");
    EXPECT_TRUE(options.ownerState);
    // Refused command lines: an empty one, --server without --staging, --uninstall together with
    // other flags, a flag with no value, and an unknown flag.
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>> {{},
             {"--server", kServer}, {"--uninstall", "--server", kServer}, {"--server"},
             {"--staging", "/tmp/x", "--other"}}) {
        HelperOptions refused;
        EXPECT_FALSE(parseHelperOptions(bad, refused));
    }
}

} // namespace
} // namespace desktopinstall
