/*
 * Tests injectConsoleSAS and softwareSASPolicy against a fake identity and a fake injector, with
 * the policy file inside a temporary folder. They check which policy values allow a send, what the
 * file holds afterwards, and which callers and sessions are refused. SasBridgeTest uses a real
 * socket. It must run as root, because it checks the socket's owner and mode and makes a send
 * attempt as the nobody user.
 */
#include "internal/platform/identity_fake.h"
#include "internal/platform/sas_injector.h"
#include "internal/platform/sas_injector_fake.h"
#include "internal/winagent/sas_bridge.h"
#include "internal/winagent/sas_inject.h"
#include "tests/support/agent_service.h"
#include "tests/support/private_env.h"
#include "tests/support/read_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace winagent {
namespace {

namespace fs = std::filesystem;
// The session that m_active reports by default, used as the target in most tests.
constexpr std::int64_t kConsole = 4;
constexpr const char *kDenied = "software SAS is denied by system policy";

class SasInjectTest : public ::testing::Test
{
protected:
    // m_service is root in session 0, the only kind of identity injectConsoleSAS accepts.
    SasInjectTest()
    {
        m_service.setSystem(true);
        m_service.setSession(0);
        m_context.process = &m_service;
        m_context.injector = &m_injector;
        // The lambda reads m_active at each call, so a test can move the console after the fixture
        // is built.
        m_context.activeSession = [this] { return m_active; };
        m_context.policyFile = m_policy;
    }

    void writePolicy(const std::string &text) const
    {
        fs::create_directories(fs::path(m_policy).parent_path());
        // The file is truncated and holds exactly the given text, so later byte comparisons are
        // exact.
        std::ofstream(m_policy, std::ios::trunc) << text;
    }
    std::string policyText() const
    {
        return fs::exists(m_policy) ? testsupport::ReadWholeFile(m_policy) : "<none>";
    }

    testsupport::TempFolder m_folder;
    // This initializer uses m_folder, which must therefore stay declared above it.
    std::string m_policy = m_folder.path() + "/etc/TovrinAgent/policies.conf";
    platform::FakeIdentity m_service;
    platform::FakeSasInjector m_injector;
    std::int64_t m_active = kConsole;
    SasContext m_context;
};

// What each policy value lets through, and what of it is left afterwards.
TEST_F(SasInjectTest, ThePolicyValueDecidesAndIsLeftAsFound)
{
    struct Case
    {
        std::optional<std::string> value; // nullopt: absent
        std::string error; // empty: sent
    };
    // 4294967295 is the largest 32-bit value, so it parses and is denied. One more than that
    // cannot be parsed at all.
    const Case cases[] = {
        {std::nullopt, ""},
        {"1", ""},
        {"3", ""},
        {"2", kDenied},
        {"0", kDenied},
        {"4294967295", kDenied},
        {"4294967296", "invalid SAS policy value"},
        {"yes", "invalid SAS policy value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.value_or("absent"));
        // Each case starts with no settings folder, so an absent value also means no file.
        fs::remove_all(fs::path(m_policy).parent_path());
        if (c.value)
            writePolicy("[System]\nSoftwareSASGeneration=" + *c.value + "\n");
        const std::string before = policyText();
        const std::size_t sentBefore = m_injector.sent().size();
        const base::Status sent = injectConsoleSAS(kConsole, m_context);
        if (c.error.empty()) {
            EXPECT_TRUE(sent) << sent.error().describe();
            EXPECT_EQ(m_injector.sent().size(), sentBefore + 1);
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().text(), c.error);
            EXPECT_EQ(m_injector.sent().size(), sentBefore);
        }
        if (c.value) {
            // Whether sent or refused, a file that held a value is byte-for-byte unchanged.
            EXPECT_EQ(policyText(), before);
        } else {
            // Set for the send, removed after it.
            EXPECT_EQ(policyText().find("SoftwareSASGeneration"), std::string::npos);
        }
    }
}

TEST_F(SasInjectTest, AValueSetMeanwhileIsNotRemoved)
{
    auto restore = softwareSASPolicy(m_policy);
    ASSERT_TRUE(restore) << restore.error().describe();
    // This simulates another writer changing the value to 3 between set and restore. The restore
    // sees something other than 1 and keeps it.
    writePolicy("[System]\nSoftwareSASGeneration=3\n");
    (*restore)();
    EXPECT_EQ(policyText(), "[System]\nSoftwareSASGeneration=3\n");
}

// Only the value of the [System] group counts, and the rest of the file is kept as it was.
TEST_F(SasInjectTest, TheRestOfTheSettingsFileStays)
{
    // The value under [Other] is ignored. [System] has no value, so one is inserted under its
    // header and removed again, leaving the text identical.
    const std::string other = "# machine settings\n[Other]\nSoftwareSASGeneration=2\n\n[System]\n"
                              "Banner=hello\n";
    writePolicy(other);
    ASSERT_TRUE(injectConsoleSAS(kConsole, m_context));
    EXPECT_EQ(m_injector.sent().size(), 1u);
    EXPECT_EQ(policyText(), other);
}

// This system has no way to send the sequence: every request fails before the policy is read.
TEST_F(SasInjectTest, WithoutTheSystemsFacilityThePolicyIsUntouched)
{
    // The system injector reports that it is unsupported here, so the call fails at the
    // availability check.
    m_context.injector = &platform::SystemSasInjector();
    const base::Status sent = injectConsoleSAS(kConsole, m_context);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "secure attention sequence is not supported on this system");
    // The settings folder is never even created.
    EXPECT_FALSE(fs::exists(fs::path(m_policy).parent_path()));
}

TEST_F(SasInjectTest, TheConsoleMovedOnMeanwhile)
{
    // The console moves to another session. The policy is still set before the check and removed
    // afterwards.
    m_active = kConsole + 1;
    const base::Status sent = injectConsoleSAS(kConsole, m_context);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "SAS target is no longer the active console");
    EXPECT_TRUE(m_injector.sent().empty());
    EXPECT_EQ(policyText().find("SoftwareSASGeneration"), std::string::npos);
}

TEST_F(SasInjectTest, OnlyTheServiceSendsAndOnlyToAUsersSession)
{
    platform::FakeIdentity user;
    platform::FakeIdentity rootInASession;
    rootInASession.setSystem(true);
    rootInASession.setSession(2);
    struct Case
    {
        const platform::Identity *process;
        std::int64_t session;
    };
    // Each case breaks one rule: a non-root caller, root inside a session, session 0, or session
    // 0xFFFFFFFF.
    const Case cases[] = {
        {&user, kConsole}, {&rootInASession, kConsole}, {&m_service, 0}, {&m_service, 0xFFFFFFFF}};
    for (const Case &c : cases) {
        m_context.process = c.process;
        const base::Status sent = injectConsoleSAS(c.session, m_context);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().text(), "invalid SAS service context");
    }
    EXPECT_TRUE(m_injector.sent().empty());
    // These checks come before any file work, so no policy file is created.
    EXPECT_FALSE(fs::exists(m_policy));
}

class SasBridgeTest : public ::testing::Test
{
protected:
    // The temporary folder is opened to other users, so the refused send as nobody depends on the
    // socket's own mode.
    SasBridgeTest()
    {
        m_service.setSystem(true);
        m_service.setSession(0);
        ::chmod(m_folder.path().c_str(), 0755);
    }

    // Whether a request becomes pending within the time.
    static bool pending(const SasBridge &bridge, int ms)
    {
        // Polls the bridge's counter descriptor, which becomes readable once a request is pending.
        pollfd p {bridge.fd(), POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

    testsupport::TempFolder m_folder;
    // bindRequestSocket makes only the last folder level, so the test creates run itself first.
    std::string m_socket = m_folder.path() + "/run/TovrinAgent/sas";
    platform::FakeIdentity m_service;
};

TEST_F(SasBridgeTest, OnlyTheServiceMakesIt)
{
    platform::FakeIdentity user;
    platform::FakeIdentity rootInASession;
    rootInASession.setSystem(true);
    rootInASession.setSession(2);
    for (const platform::Identity *process :
        std::initializer_list<const platform::Identity *> {&user, &rootInASession}) {
        auto bridge = newSASBridge(*process, m_socket);
        ASSERT_FALSE(bridge);
        EXPECT_EQ(bridge.error().text(), "SAS broker requires the SYSTEM service");
    }
    EXPECT_FALSE(fs::exists(m_socket));
}

// The socket is root's alone, a datagram on it is a request, and it goes with the bridge.
TEST_F(SasBridgeTest, OnlyRootSendsAndTheSocketGoesWithTheBridge)
{
    // Checking the socket's owner and switching to nobody both need a real root process.
    ASSERT_EQ(::geteuid(), 0u);
    fs::create_directories(m_folder.path() + "/run");
    // A socket left by an earlier run is replaced.
    std::optional<base::Result<std::unique_ptr<SasBridge>>> earlier;
    // The first bridge is made and closed, and its close removes its socket.
    earlier.emplace(newSASBridge(m_service, m_socket));
    ASSERT_TRUE(*earlier);
    (**earlier)->close();
    ::close(::open(m_socket.c_str(), O_CREAT | O_WRONLY, 0600));
    // A regular file at the socket path is never removed, and the bridge is refused.
    ASSERT_FALSE(newSASBridge(m_service, m_socket)) << "a file that is no socket stays";
    fs::remove(m_socket);

    auto bridge = newSASBridge(m_service, m_socket);
    ASSERT_TRUE(bridge) << bridge.error().describe();
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(m_socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mode is exactly 0600 with no other bits, and the owner is root.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    // Someone else cannot send.
    const std::string socket = m_socket;
    // The lambda runs as nobody and returns 3 when the request fails. Expecting 3 means the
    // socket's mode refused the send.
    EXPECT_EQ(testsupport::RunAsUser(testsupport::kNobodyUid, testsupport::kNobodyGid,
                  [&] { return platform::requestSecureAttention(socket) ? 0 : 3; }),
        3);
    // Two full wait slices give the watcher time to wake, and still nothing may be pending.
    EXPECT_FALSE(pending(**bridge, 2 * static_cast<int>(kSasWaitSlice.count())));

    ASSERT_TRUE(platform::requestSecureAttention(m_socket));
    ASSERT_TRUE(pending(**bridge, 5000));
    EXPECT_TRUE((*bridge)->take());
    // One send gives one request, so a second take finds nothing.
    EXPECT_FALSE((*bridge)->take());

    EXPECT_TRUE((*bridge)->watching());
    (*bridge)->close();
    EXPECT_FALSE((*bridge)->watching());
    EXPECT_FALSE(fs::exists(m_socket));
    // After close the socket file is gone, so a new request fails at once.
    EXPECT_FALSE(platform::requestSecureAttention(m_socket));
}

} // namespace
} // namespace winagent
