/*
 * Exercises the server migration against a real testbed server over HTTPS and a fake or testbed
 * service manager: a full move that keeps the device, refusals that leave every file as it was,
 * completion of an interrupted journal, journals and journal files that recovery refuses and
 * leaves in place, the cross-process lock, the file writer and the journal's encoding.
 * ServerMigrationTest installs an agent of an old server that nothing serves, registers the same
 * device on the testbed and drives MigrateServer through migrate() as a fake elevated owner.
 * Refusal tests snapshot FileState before a call, compare it afterwards and look for leftover
 * ".migration-" temporaries. StoppedServiceTest puts the agent's unit under the testbed's service
 * manager to check the wait for a stopping service.
 */
#include "internal/winagent/server_migration.h"

#include "internal/agent/engine_bundle_test_support.h"
#include "internal/agent/host_identity.h"
#include "internal/base/base64.h"
#include "internal/identity/identity.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/service_manager_fake.h"
#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"
#include "tests/support/read_file.h"
#include "tests/support/run_to_end.h"
#include "tests/support/service_manager_driver.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <QCoroTask>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace winagent {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Nothing listens on this port; the old server lives only in the configuration and the identity,
// and a migration still succeeds.
constexpr const char *kOldServer = "https://127.0.0.1:1";
// Registered on the testbed as well, so the new server knows the device; compared again after the
// move.
constexpr const char *kDeviceId = "123456789012";
// Used for both the unattended and the permanent password, so one constant checks both after the
// move.
constexpr const char *kPassword = "Unattended-1";

// Answers status only: the agent's unit reports the running flag, any other unit fails with
// "service not found", and a non-empty error replaces every answer.
class StatusManager : public platform::UnusedServiceManager
{
public:
    base::Result<platform::ServiceStatus> status(const std::string &unit) override
    {
        if (unit != platform::kAgentUnit || !error.empty())
            return base::fail(error.empty() ? "service not found" : error);
        return platform::ServiceStatus {running, 0};
    }
    // Set by the "service running" case so the stopped-service check refuses with
    // kMigrationServiceRunning.
    bool running = false;
    // Non-empty makes status fail with this text, which MigrateServer returns unchanged as its
    // error.
    std::string error;
};

// What a migration may change: the configuration's bytes, the sealed identity's bytes and whether
// a journal exists. The defaulted == lets a refused call be checked for leaving all three exactly
// as they were.
struct FileState
{
    std::string config;
    std::string identity;
    bool journal = false;
    bool operator==(const FileState &) const = default;
};

// An installed agent of the old server (which need not run), the testbed over HTTPS as the new
// one knowing the same device, and the owner (uid 1000) behind an elevated process.
class ServerMigrationTest : public ::testing::Test
{
protected:
    // Points the platform layer at the install's test root and clears the variables that would
    // mark a service start or a pkexec caller. SUDO_UID 1000 puts the owner behind the elevated
    // fake process, and m_service stands for the system account.
    void SetUp() override
    {
        m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot());
        m_env.set("HALCYRA_TEST_IDENTITY", "system");
        // Unset so that only the given CA file is trusted; the test without a certificate file
        // points it at the test CA instead.
        m_env.set("HALCYRA_TEST_TLS_ROOTS", std::nullopt);
        // The tests that act as the service's start set this; for MigrateServer a set value counts
        // as "nobody behind it".
        m_env.set("INVOCATION_ID", std::nullopt);
        m_env.set("PKEXEC_UID", std::nullopt);
        m_env.set("SUDO_UID", "1000");
        agent::copyHostBundle(m_install.programDir());
        m_install.writeConfig(m_install.validConfig());
        m_owner.setElevated(true);
        // Elevated with uid 0, like a process started through sudo; SUDO_UID supplies the owner.
        m_owner.setUid(0);
        m_service.setSystem(true);

        // Saved sealed in machine scope, as an installed agent keeps it; m_installed keeps the
        // plain copy for journal() and the later comparisons.
        identity::Identity installed;
        installed.server = kOldServer;
        installed.deviceId = kDeviceId;
        installed.secret = std::string(43, 's');
        installed.unattendedPassword = kPassword;
        installed.permanentPassword = kPassword;
        ASSERT_TRUE(identity::saveIdentity(
            m_install.stateDir(), platform::ProtectionScope::Machine, installed));
        m_installed = installed;

        // With persist off, the testbed starts empty; the posted device has the same ID and
        // secret, so the new server can confirm the device during the migration.
        testsupport::TestbedOptions options;
        options.https = true;
        options.persist = false;
        ASSERT_TRUE(m_server.start(options)) << m_server.process().stderrText();
        ASSERT_TRUE(
            m_server.post("devices", Value {{"id", kDeviceId}, {"secret", installed.secret}}));
        m_newServer = m_server.origin();
        // Copied beside the program and made 0644, because the migration refuses a CA file others
        // may change (see the 0666 case).
        m_ca = m_install.programDir() + "/new-ca.pem";
        fs::copy_file(HALCYRA_TEST_CA_FILE, m_ca);
        ::chmod(m_ca.c_str(), 0644);
    }

    base::Status migrate(const std::string &from, const std::string &to, const std::string &ca,
        platform::Identity &process)
    {
        // deps.clock stays unset, so the system clock is used; the process and the manager come
        // from the caller and the fixture.
        MigrationDeps deps;
        deps.process = &process;
        deps.manager = &m_manager;
        // waitFor runs the coroutine to its end on this thread's event loop.
        return QCoro::waitFor(
            MigrateServer(base::CancellationToken(), m_install.configPath(), from, to, ca, deps));
    }
    // The request that should pass: from the configured server to the testbed with its CA, as the
    // owner.
    base::Status migrate() { return migrate(kOldServer, m_newServer, m_ca, m_owner); }

    std::string journalPath() const { return m_install.stateDir() + "/" + kMigrationJournalFile; }
    // The sealed identity whose bytes FileState compares and whose mode must stay 0600.
    std::string identityPath() const { return m_install.stateDir() + "/identity.dpapi"; }

    FileState files() const
    {
        return {testsupport::ReadWholeFile(m_install.configPath()),
            testsupport::ReadWholeFile(identityPath()), fs::exists(journalPath())};
    }

    Config current() const
    {
        // LoadConfig's status is ignored; callers only compare the fields the returned Config
        // holds.
        Config config;
        (void)LoadConfig(m_install.configPath(), config);
        return config;
    }

    // The journal of a move to the new server, changed by change before it is sealed.
    ServerMigration journal(
        const std::function<void(ServerMigration &, identity::Identity &)> &change = {}) const
    {
        // next starts from the configuration on disk, so only the server and the CA file differ
        // unless change alters more.
        ServerMigration made;
        made.from = kOldServer;
        made.next = current();
        made.next.server = m_newServer;
        made.next.caFile = m_ca;
        identity::Identity moved = m_installed;
        moved.server = m_newServer;
        // change runs before sealing, so a case can break the journal's fields or the identity
        // inside it.
        if (change)
            change(made, moved);
        auto sealed = identity::encode(platform::ProtectionScope::Machine, moved);
        EXPECT_TRUE(sealed);
        // If sealing failed, the EXPECT above has already failed the test, and the journal carries
        // an empty identity.
        made.identity = base::Base64Encode(sealed ? *sealed : std::string());
        return made;
    }
    void writeJournal(const std::string &text) const
    {
        // Written with the production writer, so the journal gets the root ownership and mode that
        // recovery accepts; cases that need other modes change them afterwards.
        ASSERT_TRUE(writeMigrationFile(journalPath(), text));
    }

    // Every file of the state and program folders that a migration may have left behind.
    std::vector<std::string> leftovers() const
    {
        // Names starting with ".migration-" are writeMigrationFile's temporaries; any found means
        // some path left one behind.
        std::vector<std::string> found;
        for (const std::string &folder : {m_install.stateDir(), m_install.programDir()}) {
            for (const auto &entry : fs::directory_iterator(folder)) {
                if (entry.path().filename().string().starts_with(".migration-"))
                    found.push_back(entry.path());
            }
        }
        return found;
    }

    testsupport::InstallFixture m_install;
    platform::ScopedEnv m_env;
    // Declared before m_server because m_server is built from its path, and members are
    // initialised in declaration order.
    testsupport::TempFolder m_folder;
    testsupport::TestbedServer m_server {m_folder.path()};
    StatusManager m_manager;
    platform::FakeIdentity m_owner;
    // The service's own account (system); recovery by it skips the owner's check.
    platform::FakeIdentity m_service;
    identity::Identity m_installed;
    std::string m_newServer;
    std::string m_ca;
};

TEST_F(ServerMigrationTest, MovesToTheNewServerKeepingTheDevice)
{
    // The whole path: owner's checks, lock, stopped service, the new server's proof, journal and
    // application.
    const base::Status moved = migrate();
    ASSERT_TRUE(moved) << moved.error().describe();

    // The migration writes exactly what encodeConfigIndented gives for the journal's next
    // configuration, byte for byte.
    Config expected = journal().next;
    EXPECT_EQ(testsupport::ReadWholeFile(m_install.configPath()), encodeConfigIndented(expected));
    // Checks the two-space indent and that "server" comes first, followed by "engine".
    EXPECT_TRUE(testsupport::ReadWholeFile(m_install.configPath())
                    .starts_with("{\n  \"server\": \"" + m_newServer + "\",\n  \"engine\": "));
    // The identity moves to the new server while the ID, secret and both passwords stay.
    auto identity = identity::LoadIdentity(m_install.stateDir());
    ASSERT_TRUE(identity) << identity.error().describe();
    EXPECT_EQ(identity->server, m_newServer);
    EXPECT_EQ(identity->deviceId, kDeviceId);
    EXPECT_EQ(identity->secret, m_installed.secret);
    EXPECT_EQ(identity->unattendedPassword, kPassword);
    EXPECT_EQ(identity->permanentPassword, kPassword);
    EXPECT_TRUE(CheckConfig(m_install.configPath()));
    EXPECT_FALSE(fs::exists(journalPath()));
    // Neither the journal nor a temporary file is left after success.
    EXPECT_TRUE(leftovers().empty());
    struct stat st
    {
    };
    // The configuration keeps its 0644 mode and is owned by root, while the identity is 0600.
    ASSERT_EQ(::stat(m_install.configPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(identityPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The same request again is out of date now.
    const base::Status again = migrate();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), kMigrationOutdated);
}

TEST_F(ServerMigrationTest, WithoutACertificateFileTheSystemRootsAreTrusted)
{
    // The testing roots stand in for the system's.
    m_env.set("HALCYRA_TEST_TLS_ROOTS", HALCYRA_TEST_CA_FILE);
    // An empty CA argument means the system roots, which the test-roots variable replaces here.
    const base::Status moved = migrate(kOldServer, m_newServer, "", m_owner);
    ASSERT_TRUE(moved) << moved.error().describe();
    EXPECT_EQ(current().server, m_newServer);
    EXPECT_EQ(current().caFile, "");
    // The empty CA file is written out as an empty string, not left out.
    EXPECT_NE(testsupport::ReadWholeFile(m_install.configPath()).find("\"ca_file\": \"\""),
        std::string::npos);
}

TEST_F(ServerMigrationTest, RefusalsChangeNothing)
{
    // A default FakeIdentity is neither elevated nor the system account.
    platform::FakeIdentity user;
    base::UniqueFd held;
    const std::string pem = m_install.programDir() + "/not-a-ca.pem";
    // Made 0644 so the permission check passes and the missing certificates are what refuses it.
    std::ofstream(pem) << "not a certificate\n";
    ::chmod(pem.c_str(), 0644);
    const struct
    {
        const char *label;
        std::function<void()> arrange;
        std::string from;
        std::string to;
        std::string ca;
        platform::Identity *process;
        std::string error;
    } cases[] = {
        {"same server twice", {}, kOldServer, kOldServer, m_ca, &m_owner, kMigrationOutdated},
        {"old server not the configured one", {}, "https://127.0.0.1:2", m_newServer, m_ca,
            &m_owner, kMigrationOutdated},
        {"new server without HTTPS", {}, kOldServer, "http://127.0.0.1:3", m_ca, &m_owner,
            kMigrationOutdated},
        {"new server does not know the device",
            [&] {
                // The testbed refuses authentication once; the count keeps the fault from reaching
                // the final migrate() after the loop.
                ASSERT_TRUE(m_server.post("fault",
                    Value {{"kind", "refuse-auth"}, {"code", "AUTH_REQUIRED"}, {"count", 1}}));
            },
            kOldServer, m_newServer, m_ca, &m_owner, agent::kVerifyNotConfirmed},
        {"new server's certificate not trusted", {}, kOldServer, m_newServer, "", &m_owner,
            agent::kVerifyCannotConnect},
        {"not elevated", {}, kOldServer, m_newServer, m_ca, &user, kMigrationOwnerRequired},
        {"another user behind it", [&] { m_env.set("SUDO_UID", "1001"); }, kOldServer, m_newServer,
            m_ca, &m_owner, kMigrationOwnerRequired},
        {"nobody behind it", [&] { m_env.set("INVOCATION_ID", "0123abcd"); }, kOldServer,
            m_newServer, m_ca, &m_owner, kMigrationOwnerRequired},
        {"service running", [&] { m_manager.running = true; }, kOldServer, m_newServer, m_ca,
            &m_owner, kMigrationServiceRunning},
        {"service manager fails", [&] { m_manager.error = "system bus unavailable"; }, kOldServer,
            m_newServer, m_ca, &m_owner, "system bus unavailable"},
        {"identity of another server",
            [&] {
                identity::Identity other = m_installed;
                other.server = "https://127.0.0.1:4";
                ASSERT_TRUE(identity::saveIdentity(
                    m_install.stateDir(), platform::ProtectionScope::Machine, other));
            },
            kOldServer, m_newServer, m_ca, &m_owner, kMigrationIdentityMismatch},
        {"certificate file others may change", [&] { ::chmod(m_ca.c_str(), 0666); }, kOldServer,
            m_newServer, m_ca, &m_owner, "excessive permissions: " + m_ca},
        {"certificate file without certificates", {}, kOldServer, m_newServer, pem, &m_owner,
            "CA file contains no valid PEM certificates"},
        {"another migration holds the lock",
            [&] {
                auto lock = lockServerMigration(m_install.configPath(), m_owner);
                ASSERT_TRUE(lock) << lock.error().describe();
                held = std::move(*lock);
            },
            kOldServer, m_newServer, m_ca, &m_owner, kMigrationBusy},
    };
    // Each case starts by saving the installed identity again, since the "identity of another
    // server" case overwrites it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(identity::saveIdentity(
            m_install.stateDir(), platform::ProtectionScope::Machine, m_installed));
        if (c.arrange)
            c.arrange();
        // Taken after arrange, so the case's own setup counts as the state the migration must
        // leave alone.
        const FileState before = files();
        const base::Status moved = migrate(c.from, c.to, c.ca, *c.process);
        // Each refusal must carry exactly the expected text and leave no file changed and no
        // temporary behind.
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().text(), c.error) << moved.error().describe();
        EXPECT_TRUE(files() == before);
        EXPECT_TRUE(leftovers().empty());
        // Back to a state in which the migration would pass.
        m_env.set("SUDO_UID", "1000");
        m_env.set("INVOCATION_ID", std::nullopt);
        // A fresh StatusManager clears both the running flag and the error.
        m_manager = StatusManager();
        ::chmod(m_ca.c_str(), 0644);
        // Closing the held descriptor releases the lock taken by the busy case.
        held = base::UniqueFd();
    }
    // After every refusal the same setup still migrates, so no case left a journal, lock or other
    // blocking state behind.
    EXPECT_TRUE(migrate());
}

TEST_F(ServerMigrationTest, AnInterruptionIsCompletedByTheNextServiceStart)
{
    const ServerMigration pending = journal();
    std::string text = encodeServerMigration(pending);
    writeJournal(text);
    // The identity is written, then the write of the configuration fails.
    int writes = 0;
    // The identity is written first and goes through the real writer; the second write, the
    // configuration, fails.
    const MigrationWrite failSecond = [&](const std::string &path, std::string_view bytes) {
        if (++writes == 2)
            return base::Status(base::fail("disk full"));
        return writeMigrationFile(path, bytes);
    };
    const base::Status cut = applyMigration(m_install.configPath(), failSecond, current(), pending);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "disk full");
    // The half-done state: the configuration names the old server, the identity names the new one,
    // CheckConfig refuses the pair and the journal stays.
    EXPECT_EQ(current().server, kOldServer);
    EXPECT_EQ(identity::LoadIdentity(m_install.stateDir())->server, m_newServer);
    EXPECT_FALSE(CheckConfig(m_install.configPath()));
    EXPECT_TRUE(fs::exists(journalPath()));

    // A new migration first finishes the pending one, which makes its request out of date.
    const base::Status next = migrate();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), kMigrationOutdated);
    EXPECT_EQ(current().server, m_newServer);
    EXPECT_FALSE(fs::exists(journalPath()));

    // Applying the same journal again gives the same result; so does the service's start.
    writeJournal(text);
    const FileState applied = files();
    // A set INVOCATION_ID together with the system account stands for the service's start.
    m_env.set("INVOCATION_ID", "0123abcd");
    const base::Status recovered = RecoverServerMigration(m_install.configPath(), m_service);
    ASSERT_TRUE(recovered) << recovered.error().describe();
    EXPECT_EQ(files().config, applied.config);
    EXPECT_FALSE(fs::exists(journalPath()));
    EXPECT_TRUE(CheckConfig(m_install.configPath()));
    // Without a journal there is nothing to do, even for anyone.
    platform::FakeIdentity user;
    // An unelevated user cannot take the lock, yet this succeeds, so a missing journal is settled
    // before the lock is needed.
    EXPECT_TRUE(RecoverServerMigration(m_install.configPath(), user));
    // The text holds the sealed identity, so it is wiped before it goes.
    base::wipe(text);
}

TEST_F(ServerMigrationTest, JournalsThatDoNotMatchAreRefusedAndLeftInPlace)
{
    using Change = std::function<void(ServerMigration &, identity::Identity &)>;
    const struct
    {
        const char *label;
        Change change;
        std::string error;
    } cases[] = {
        {"another device ID",
            [](ServerMigration &, identity::Identity &i) { i.deviceId = "210987654321"; },
            kMigrationKeepsDevice},
        {"another secret", [](ServerMigration &, identity::Identity &i) { i.secret[0] = 't'; },
            kMigrationKeepsDevice},
        {"another password",
            [](ServerMigration &, identity::Identity &i) { i.unattendedPassword = "Other-pass-2"; },
            kMigrationKeepsDevice},
        {"identity of a third server",
            [](ServerMigration &, identity::Identity &i) { i.server = "https://127.0.0.1:5"; },
            kMigrationKeepsDevice},
        {"old server without HTTPS",
            [](ServerMigration &j, identity::Identity &) { j.from = "http://127.0.0.1:1"; },
            kMigrationNeedsHttps},
        {"version 2", [](ServerMigration &j, identity::Identity &) { j.version = 2; },
            kMigrationJournalMismatch},
        {"from the installed server to itself",
            [](ServerMigration &j, identity::Identity &i) {
                j.next.server = kOldServer;
                i.server = kOldServer;
            },
            kMigrationJournalMismatch},
        {"from a server never configured",
            [](ServerMigration &j, identity::Identity &) { j.from = "https://127.0.0.1:6"; },
            kMigrationJournalMismatch},
        {"another state folder",
            [](ServerMigration &j, identity::Identity &) { j.next.stateDir += "-x"; },
            kMigrationJournalMismatch},
        {"another engine", [](ServerMigration &j, identity::Identity &) { j.next.engine += "2"; },
            kMigrationJournalMismatch},
        {"another owner",
            [](ServerMigration &j, identity::Identity &) { j.next.ownerSid = "uid:1001"; },
            kMigrationJournalMismatch},
    };
    // Recovery runs as the service's start, so the owner's check is skipped and the journal's own
    // checks decide.
    m_env.set("INVOCATION_ID", "0123abcd");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = encodeServerMigration(journal(c.change));
        writeJournal(text);
        // Wiped as soon as it is written, since it holds the sealed identity.
        base::wipe(text);
        const FileState before = files();
        const base::Status recovered = RecoverServerMigration(m_install.configPath(), m_service);
        ASSERT_FALSE(recovered);
        EXPECT_EQ(recovered.error().text(), c.error) << recovered.error().describe();
        // A refused journal stays where it is, and neither the configuration nor the identity is
        // touched.
        EXPECT_TRUE(files() == before);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(ServerMigrationTest, JournalFilesThatCannotBeTrusted)
{
    const struct
    {
        const char *label;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"not JSON", [&] { writeJournal("{\"version\":"); }, kMigrationJournalInvalid},
        {"a field of the wrong type", [&] { writeJournal(R"({"version":"1"})"); },
            kMigrationJournalInvalid},
        {"one byte too large",
            [&] { writeJournal(std::string(kMaxMigrationJournalBytes + 1, ' ')); },
            kMigrationJournalInvalid},
        {"identity not Base64",
            [&] {
                ServerMigration bad = journal();
                // The Base64 decoder's own error text is returned as it is.
                bad.identity = "***";
                writeJournal(encodeServerMigration(bad));
            },
            "invalid base64"},
        {"readable by others",
            [&] {
                writeJournal(encodeServerMigration(journal()));
                ::chmod(journalPath().c_str(), 0644);
            },
            "excessive permissions: " + journalPath()},
        {"a link",
            [&] {
                const std::string target = m_install.stateDir() + "/elsewhere.json";
                ASSERT_TRUE(writeMigrationFile(target, encodeServerMigration(journal())));
                // The journal is a link to a file the writer made correctly, and it is still
                // refused.
                fs::create_symlink(target, journalPath());
            },
            "reparse points are not allowed in service paths"},
        {"a folder", [&] { fs::create_directory(journalPath(), m_install.stateDir()); },
            kMigrationJournalInvalid},
    };
    m_env.set("INVOCATION_ID", "0123abcd");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // remove_all clears the previous case's file, link or folder.
        fs::remove_all(journalPath());
        c.arrange();
        const FileState before = files();
        const base::Status recovered = RecoverServerMigration(m_install.configPath(), m_service);
        ASSERT_FALSE(recovered);
        EXPECT_EQ(recovered.error().text(), c.error) << recovered.error().describe();
        EXPECT_TRUE(files() == before);
    }
}

TEST_F(ServerMigrationTest, RecoveryByAnyoneButTheServiceNeedsTheOwner)
{
    writeJournal(encodeServerMigration(journal()));
    m_env.set("SUDO_UID", "1001");
    // Elevated, but acting for uid 1001 rather than the owner.
    const base::Status stranger = RecoverServerMigration(m_install.configPath(), m_owner);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().text(), kMigrationOwnerRequired);
    platform::FakeIdentity user;
    // The unelevated user is refused at the lock, before the owner's check.
    const base::Status unelevated = RecoverServerMigration(m_install.configPath(), user);
    ASSERT_FALSE(unelevated);
    EXPECT_EQ(unelevated.error().text(), kMigrationLockDenied);
    // Neither refusal applied the journal.
    EXPECT_EQ(current().server, kOldServer);

    m_env.set("SUDO_UID", "1000");
    EXPECT_TRUE(RecoverServerMigration(m_install.configPath(), m_owner));
    EXPECT_EQ(current().server, m_newServer);
}

TEST_F(ServerMigrationTest, TheLockIsRootsAndOneHolderAtATime)
{
    const std::string path = migrationLockPath(m_install.configPath());
    // The run folder under the test root.
    EXPECT_EQ(fs::path(path).parent_path(), m_install.testRoot() + "/run/TovrinAgent");
    const std::string name = fs::path(path).filename();
    // 79 characters: "migration-" (10), 64 hex digits of SHA-256 and ".lock" (5).
    EXPECT_TRUE(name.starts_with("migration-") && name.ends_with(".lock") && name.size() == 79)
        << name;
    // The path is cleaned and lower-cased first.
    EXPECT_EQ(migrationLockPath("/opt/TovrinAgent/x/../Service.JSON"),
        migrationLockPath("/opt/tovrinagent/service.json"));
    EXPECT_NE(migrationLockPath("/opt/TovrinAgent/service.json"),
        migrationLockPath("/opt/TovrinAgent/other.json"));

    platform::FakeIdentity user;
    auto refused = lockServerMigration(m_install.configPath(), user);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kMigrationLockDenied);

    {
        // While the owner holds the lock, even the service account is refused at once with
        // kMigrationBusy; leaving the block closes the descriptor.
        auto first = lockServerMigration(m_install.configPath(), m_owner);
        ASSERT_TRUE(first) << first.error().describe();
        auto second = lockServerMigration(m_install.configPath(), m_service);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text(), kMigrationBusy);
    }
    struct stat st
    {
    };
    // The lock file stays after release, as root's with mode 0600.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The returned descriptor is destroyed at the end of this statement, which releases the lock
    // again.
    EXPECT_TRUE(lockServerMigration(m_install.configPath(), m_service));

    const struct
    {
        const char *label;
        std::function<void()> plant;
        std::string error;
    } planted[] = {
        {"another user's file", [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); },
            "untrusted owner: migration lock"},
        {"open to others", [&] { ::chmod(path.c_str(), 0644); },
            "excessive permissions: migration lock"},
        {"a link",
            [&] {
                fs::remove(path);
                // A link is refused when the file is opened, and the error names the lock path.
                fs::create_symlink(m_install.configPath(), path);
            },
            "open " + path},
    };
    // Each case recreates a proper lock file by locking once, then tampers with it; the next lock
    // attempt must refuse the tampered file.
    for (const auto &c : planted) {
        SCOPED_TRACE(c.label);
        fs::remove(path);
        ASSERT_TRUE(lockServerMigration(m_install.configPath(), m_service));
        c.plant();
        auto lock = lockServerMigration(m_install.configPath(), m_service);
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().text(), c.error) << lock.error().describe();
    }
}

TEST(MigrationFiles, WrittenInPlaceAsRootsWithTheTargetsMode)
{
    testsupport::TempFolder folder;
    const std::string existing = folder.path() + "/service.json";
    // An existing target that the group may write.
    std::ofstream(existing) << "old";
    ::chmod(existing.c_str(), 0664);
    ASSERT_TRUE(writeMigrationFile(existing, "new"));
    EXPECT_EQ(testsupport::ReadWholeFile(existing), "new");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(existing.c_str(), &st), 0);
    // 0664 becomes 0644: the group's write bit goes as well as others'.
    EXPECT_EQ(st.st_mode & 07777, 0644u); // never writable by others
    EXPECT_EQ(st.st_uid, 0u);

    const std::string fresh = folder.path() + "/identity.dpapi";
    ASSERT_TRUE(writeMigrationFile(fresh, "sealed"));
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // A target that did not exist gets 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A target that cannot be replaced keeps what it was, and no temporary file stays.
    const std::string taken = folder.path() + "/taken";
    fs::create_directory(taken);
    std::ofstream(taken + "/inside") << "x";
    // A directory cannot be renamed over, and a missing folder has nowhere to hold the temporary
    // file; both fail.
    EXPECT_FALSE(writeMigrationFile(taken, "new"));
    EXPECT_FALSE(writeMigrationFile(folder.path() + "/missing/file", "new"));
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder.path()))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // Only the two written files and the untouched directory remain, so neither failure left a
    // temporary file.
    EXPECT_EQ(names, (std::vector<std::string> {"identity.dpapi", "service.json", "taken"}));
}

TEST(MigrationJournal, RoundTripsAndWritesTheConfigurationIndented)
{
    ServerMigration journal;
    journal.from = "https://old.example";
    // In order: server, engine, state folder, CA file, owner.
    journal.next = {"https://new.example", "/opt/TovrinAgent/brisko_host", "/var/lib/TovrinAgent",
        "", "uid:1000"};
    journal.identity = "c2VhbGVk";
    const std::string text = encodeServerMigration(journal);
    // Compact, with keys in a fixed order: version, from, next's fields, identity.
    EXPECT_EQ(text,
        R"({"version":1,"from":"https://old.example","next":{"server":"https://new.example",)"
        R"("engine":"/opt/TovrinAgent/brisko_host","state_dir":"/var/lib/TovrinAgent",)"
        R"("ca_file":"","owner_sid":"uid:1000"},"identity":"c2VhbGVk"})");
    auto back = decodeServerMigration(text);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(back->version, 1);
    EXPECT_EQ(back->from, journal.from);
    EXPECT_EQ(back->next.server, journal.next.server);
    EXPECT_EQ(back->next.ownerSid, journal.next.ownerSid);
    EXPECT_EQ(back->identity, journal.identity);
    // Two-space indent, the same key order as the journal and a final newline.
    EXPECT_EQ(encodeConfigIndented(journal.next),
        "{\n  \"server\": \"https://new.example\",\n  \"engine\": "
        "\"/opt/TovrinAgent/brisko_host\",\n  \"state_dir\": \"/var/lib/TovrinAgent\",\n  "
        "\"ca_file\": \"\",\n  \"owner_sid\": \"uid:1000\"\n}\n");
}

// The agent's unit under the testbed's manager, for the check that it has stopped.
class StoppedServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot());
        // The driver's service manager must be running before the unit is written and started.
        ASSERT_TRUE(m_driver.running());
        m_driver.writeUnit(platform::kAgentUnit, testsupport::ProgramPath("halcyra-testbed-unit"));
        ASSERT_TRUE(m_manager->start(platform::kAgentUnit));
        // Waits for READY=1 so every test begins with the unit fully running.
        ASSERT_TRUE(m_driver.waitNotify(platform::kAgentUnit, "READY=1"));
    }
    void TearDown() override
    {
        // Back to a normal stop, so the final stop does not last as long as a slow stop set by the
        // test.
        m_driver.request({{"op", "behaviour"}, {"unit", platform::kAgentUnit}, {"stop", "normal"}});
        (void)m_manager->stop(platform::kAgentUnit);
    }
    // The owner's stop, as slow as given: the unit stays stopping that long.
    void stopSlowly(std::chrono::milliseconds slow)
    {
        m_driver.request({{"op", "behaviour"}, {"unit", platform::kAgentUnit}, {"stop", "slow"},
            {"ms", slow.count()}});
        // requestStop returns while the unit is still stopping, which the status confirms.
        ASSERT_TRUE(m_manager->requestStop(platform::kAgentUnit));
        ASSERT_TRUE(m_manager->status(platform::kAgentUnit)->stopping);
    }

    testsupport::InstallFixture m_install;
    platform::ScopedEnv m_env;
    testsupport::ServiceManagerDriver m_driver {m_install.testRoot()};
    std::unique_ptr<platform::ServiceManager> m_manager
        = platform::TestbedServiceManager(m_driver.socketPath());
};

TEST_F(StoppedServiceTest, AServiceStillStoppingIsWaitedFor)
{
    // A running service is refused at once.
    base::FakeClock clock;
    const auto before = clock.steadyNow();
    auto running = testsupport::RunToEnd(requireStoppedService(*m_manager, clock), clock);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().text(), kMigrationServiceRunning);
    // A running unit is refused without waiting: the fake clock has not moved.
    EXPECT_EQ(clock.steadyNow(), before);

    stopSlowly(std::chrono::milliseconds(1500));
    // The real clock lets the 1.5 s stop finish inside kMigrationStopWaitLimit.
    const auto ok = QCoro::waitFor(requireStoppedService(*m_manager, base::SystemClock()));
    EXPECT_TRUE(ok) << ok.error().describe();
    // The check answered only once the service had really ended.
    EXPECT_TRUE(m_manager->status(platform::kAgentUnit)->stopped());
}

TEST_F(StoppedServiceTest, AStopThatDoesNotEndInTimeIsRefused)
{
    // Five minutes is far beyond kMigrationStopWaitLimit, so the wait must give up.
    stopSlowly(std::chrono::minutes(5));
    base::FakeClock clock;
    const auto started = clock.steadyNow();
    auto stuck = testsupport::RunToEnd(requireStoppedService(*m_manager, clock), clock);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().text(), kMigrationServiceRunning);
    // The fake clock advances one pause at a time, so the refusal comes at the limit and within a
    // second of it.
    EXPECT_GE(clock.steadyNow() - started, kMigrationStopWaitLimit);
    EXPECT_LT(clock.steadyNow() - started, kMigrationStopWaitLimit + std::chrono::seconds(1));
}

} // namespace
} // namespace winagent
