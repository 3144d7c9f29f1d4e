/*
 * Exercises the system data-protection backend and its fake. The tests cover sealing and opening
 * in both scopes, where key files go and their modes, refusal of altered, cut or foreign blobs,
 * entropy binding, keys kept apart per user, re-checking keys on each run, concurrent first use,
 * and removal of leftover candidate key files. The fixture points HOME, the XDG folders and
 * HALCYRA_TEST_ROOT into a fresh temporary directory for each test, so every test starts with no
 * keys and makes its own.
 */
#include "internal/base/atomic_file.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/data_protection_fake.h"
#include "internal/platform/test_env.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// Each test gets its own user folders and its own stand-in for "/".
class DataProtectionTest : public ::testing::Test
{
protected:
    // The temporary directory must exist before any variable points into it. HALCYRA_TEST_ROOT
    // moves the machine key under "root", as the path check in the first test shows.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        useHome("a");
        m_env.set("HALCYRA_TEST_ROOT", path("root"));
    }

    // Switches to another user's folders (and so to another user key).
    void useHome(const std::string &name)
    {
        // All three variables move together. The user key path follows XDG_DATA_HOME, which gives
        // "a/data/.../keys/user.key" for user "a".
        m_env.set("HOME", path(name));
        m_env.set("XDG_DATA_HOME", path(name + "/data"));
        m_env.set("XDG_CONFIG_HOME", path(name + "/config"));
    }

    std::string path(const std::string &relative) const
    {
        return m_dir.path().toStdString() + "/" + relative;
    }

    // lstat reports a symlink's own mode rather than its target's. The 07777 mask drops the
    // file-type bits, so the result compares directly with 0600 or 0700.
    static mode_t modeOf(const std::string &p)
    {
        struct stat st
        {
        };
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    // Folds the result into one string, either the plaintext or "error: " plus the error text, so
    // each expectation is a single comparison.
    static std::string open(DataProtection &dp, std::string_view blob)
    {
        auto plain = dp.unprotect(blob);
        return plain ? std::string(plain->view()) : "error: " + plain.error().text();
    }

    QTemporaryDir m_dir;
    ScopedEnv m_env;
    // Bound when the fixture is built, before SetUp sets the environment. The tests therefore rely
    // on the backend reading the folder variables on each call, which the useHome switches in
    // mid-test also show.
    DataProtection &m_dp = SystemDataProtection();
};

TEST_F(DataProtectionTest, RoundTripInBothScopesWithPrivateKeys)
{
    // The explicit length of 24 keeps bytes past the first NUL: 21 JSON characters, a NUL, 0xff
    // and the literal's own closing NUL. This checks that the data is handled as binary.
    const std::string secret = std::string("{\"device_secret\":\"s\"}\0\xff", 24);
    for (const auto scope : {ProtectionScope::User, ProtectionScope::Machine}) {
        auto blob = m_dp.protect(secret, scope);
        ASSERT_TRUE(blob) << blob.error().describe();
        // The readable field name must not survive in the blob, so the data is really enciphered
        // and not just framed.
        EXPECT_EQ(blob->find("device_secret"), std::string::npos);
        // Opening needs no scope: the blob says which key sealed it.
        EXPECT_EQ(open(m_dp, *blob), secret);

        const std::string key = protectionKeyPath(scope);
        EXPECT_EQ(modeOf(key), 0600u);
        // The parent folder is the key path cut at its last '/', and it must be 0700.
        EXPECT_EQ(modeOf(key.substr(0, key.rfind('/'))), 0700u);
    }
    EXPECT_EQ(protectionKeyPath(ProtectionScope::User), path("a/data/HalcyraRemote/keys/user.key"));
    EXPECT_EQ(protectionKeyPath(ProtectionScope::Machine),
        path("root/var/lib/HalcyraRemote/keys/machine.key"));

    // Sealing twice gives different blobs (fresh nonce) that open alike; empty data too.
    auto again = m_dp.protect(secret, ProtectionScope::User);
    auto first = m_dp.protect(secret, ProtectionScope::User);
    ASSERT_TRUE(again && first);
    EXPECT_NE(*again, *first);
    auto empty = m_dp.protect("", ProtectionScope::Machine);
    ASSERT_TRUE(empty);
    EXPECT_EQ(open(m_dp, *empty), "");
}

TEST_F(DataProtectionTest, ChangedCutOrForeignBlobsAreRefused)
{
    auto sealed = m_dp.protect("identity record", ProtectionScope::User);
    ASSERT_TRUE(sealed);
    const std::string blob = *sealed;
    // Changes one bit, at one offset, in a copy of the good blob.
    auto flip = [&](std::size_t at) {
        std::string b = blob;
        b[at] = static_cast<char>(b[at] ^ 0x01);
        return b;
    };
    const std::string malformed = "error: protected data is malformed";
    const std::string refused = "error: protected data cannot be opened";
    struct Case
    {
        const char *name;
        std::string blob;
        std::string expected;
    };
    // The offsets give the layout: magic at 0, version at 4, scope at 5, a 12-byte nonce from 6, a
    // 16-byte tag from 18, and ciphertext from 34. Damage up to the scope byte, or a blob shorter
    // than 34 bytes, is caught as malformed. Damage after that, or an appended byte, is caught
    // only by authentication and is refused. A cut at exactly 34 bytes keeps a well-formed header
    // but loses the ciphertext.
    const Case cases[] = {
        {"magic", flip(0), malformed},
        {"version", flip(4), malformed},
        {"scope byte to an unknown scope", flip(5), malformed},
        {"nonce", flip(6), refused},
        {"tag", flip(18), refused},
        {"ciphertext", flip(blob.size() - 1), refused},
        {"cut after the tag", blob.substr(0, 34), refused},
        {"cut inside the tag", blob.substr(0, 33), malformed},
        {"empty", "", malformed},
        {"appended byte", blob + "x", refused},
        {"foreign bytes", std::string(64, 'z'), malformed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(open(m_dp, c.blob), c.expected) << c.name;

    // A user blob relabelled as machine scope meets the machine key and fails its check.
    ASSERT_TRUE(m_dp.protect("x", ProtectionScope::Machine));
    // The machine key was made just above, so the refusal comes from the tag check and not from a
    // missing key.
    std::string relabelled = blob;
    relabelled[5] = static_cast<char>(ProtectionScope::Machine);
    EXPECT_EQ(open(m_dp, relabelled), refused);
}

// Entropy is bound, not stored: a blob opens only with the entropy it was sealed with, in the
// real backend and in the fake alike. Blobs without entropy keep opening without it.
TEST_F(DataProtectionTest, EntropyMustMatchToOpen)
{
    FakeDataProtection fake;
    // The same five expectations run against the real backend and the fake.
    DataProtection *backends[] = {&m_dp, &fake};
    for (DataProtection *dp : backends) {
        auto bound = dp->protect("hello", ProtectionScope::User, "conversation-a");
        auto plain = dp->protect("hello", ProtectionScope::User);
        ASSERT_TRUE(bound && plain);
        auto openWith = [&](const std::string &blob, std::string_view entropy) {
            auto r = dp->unprotect(blob, entropy);
            return r ? std::string(r->view()) : "error";
        };
        EXPECT_EQ(openWith(*bound, "conversation-a"), "hello");
        EXPECT_EQ(openWith(*bound, "conversation-b"), "error");
        EXPECT_EQ(openWith(*bound, ""), "error");
        EXPECT_EQ(openWith(*plain, ""), "hello");
        // A blob sealed without entropy also refuses entropy it was not sealed with, so the
        // absence of entropy is bound too.
        EXPECT_EQ(openWith(*plain, "conversation-a"), "error");
    }
}

TEST_F(DataProtectionTest, AnotherUserCannotOpenAUserBlob)
{
    auto blob = m_dp.protect("mine", ProtectionScope::User);
    ASSERT_TRUE(blob);
    useHome("b");
    // Without a key nothing is opened and no key is made by trying.
    auto missing = m_dp.unprotect(*blob);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "protected data cannot be opened");
    // access returning -1 means that user b's key file does not exist after the failed open.
    EXPECT_EQ(::access(protectionKeyPath(ProtectionScope::User).c_str(), F_OK), -1);

    // Now user b has a key of its own, and that key still refuses user a's blob.
    ASSERT_TRUE(m_dp.protect("theirs", ProtectionScope::User));
    EXPECT_EQ(open(m_dp, *blob), "error: protected data cannot be opened");
    useHome("a");
    EXPECT_EQ(open(m_dp, *blob), "mine");
}

TEST_F(DataProtectionTest, KeyReadableByOthersIsNotUsed)
{
    auto blob = m_dp.protect("data", ProtectionScope::User);
    ASSERT_TRUE(blob);
    const std::string key = protectionKeyPath(ProtectionScope::User);
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    EXPECT_FALSE(m_dp.unprotect(*blob));
    EXPECT_FALSE(m_dp.protect("data", ProtectionScope::User));
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    // The same file opens again once its mode is restored, so the refusal came from the mode and
    // not from damage to the key.
    EXPECT_EQ(open(m_dp, *blob), "data");
}

// A run checks each scope's key once and keeps it for itself; the next run checks again, so a
// key file made readable by others or replaced since is refused as unprotect refuses it.
TEST_F(DataProtectionTest, RunsCheckTheKeyAgainAndSurviveARefusal)
{
    auto user = m_dp.protect("user data", ProtectionScope::User, "ctx");
    auto machine = m_dp.protect("machine data", ProtectionScope::Machine);
    ASSERT_TRUE(user && machine);
    // run.open fills the caller's SecureBytes and reports only success or an error.
    auto openIn = [](UnprotectRun &run, std::string_view blob, std::string_view entropy) {
        base::SecureBytes plain;
        auto opened = run.open(blob, entropy, plain);
        return opened ? std::string(plain.view()) : "error: " + opened.error().text();
    };
    {
        // The block ends this run before the key file is changed below.
        auto run = m_dp.beginUnprotect();
        EXPECT_EQ(openIn(*run, *user, "ctx"), "user data");
        // A refused blob leaves the keyed context usable for the next one.
        EXPECT_EQ(openIn(*run, *user, "other"), "error: protected data cannot be opened");
        EXPECT_EQ(openIn(*run, "HRDP", ""), "error: protected data is malformed");
        // One run opens blobs of both scopes.
        EXPECT_EQ(openIn(*run, *machine, ""), "machine data");
        EXPECT_EQ(openIn(*run, *user, "ctx"), "user data");
    }

    const std::string keyPath = protectionKeyPath(ProtectionScope::User);
    std::string original;
    {
        std::ifstream in(keyPath, std::ios::binary);
        original.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The key file holds exactly 32 raw bytes.
    ASSERT_EQ(original.size(), 32u);
    struct Case
    {
        const char *name;
        std::function<void()> change;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"readable by others", [&] { ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0); },
            [&] { ASSERT_EQ(::chmod(keyPath.c_str(), 0600), 0); }},
        {"replaced by another key",
            [&] { ASSERT_TRUE(base::WritePrivateFile(keyPath, std::string(32, 'k'))); },
            [&] { ASSERT_TRUE(base::WritePrivateFile(keyPath, original)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each line begins a fresh run, so each line checks the key file again.
        EXPECT_EQ(openIn(*m_dp.beginUnprotect(), *user, "ctx"), "user data"); // cached now
        c.change();
        EXPECT_EQ(
            openIn(*m_dp.beginUnprotect(), *user, "ctx"), "error: protected data cannot be opened");
        // The one-shot unprotect refuses as well, not only runs.
        EXPECT_FALSE(m_dp.unprotect(*user, "ctx"));
        c.undo();
        // Undoing restores the mode, or writes the original 32 bytes back, and a new run opens the
        // blob again.
        EXPECT_EQ(openIn(*m_dp.beginUnprotect(), *user, "ctx"), "user data");
    }
}

// Eight threads make the first machine key together. A blob sealed with a key that lost the race
// would not open with the key left on disk, so every blob opening shows that only one key was
// used.
TEST_F(DataProtectionTest, FirstUsersAtOnceShareOneKey)
{
    std::string blobs[8];
    std::vector<std::thread> threads;
    for (auto &blob : blobs) {
        threads.emplace_back([&blob, this] {
            auto sealed = m_dp.protect("same", ProtectionScope::Machine);
            blob = sealed ? *sealed : std::string();
        });
    }
    for (auto &t : threads)
        t.join();
    for (const auto &blob : blobs)
        EXPECT_EQ(open(m_dp, blob), "same");
}

TEST_F(DataProtectionTest, CandidatesOfKilledWritersDoNotStay)
{
    // Candidates are named ".user.key.tmp-" followed by 16 hex digits. leave writes one with 32
    // bytes in it.
    const std::string folder = path("a/data/HalcyraRemote/keys");
    const auto names = [&folder] {
        std::set<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(folder))
            out.insert(e.path().filename().string());
        return out;
    };
    const auto leave = [&folder](const std::string &name) {
        std::ofstream(folder + "/" + name) << std::string(32, 'k');
    };
    ASSERT_TRUE(base::EnsurePrivateDir(folder));
    leave(".user.key.tmp-0123456789abcdef");
    ASSERT_TRUE(m_dp.protect("x", ProtectionScope::User));
    // A leftover from before any key existed is gone once the first protect has made the key.
    EXPECT_EQ(names(), std::set<std::string> {"user.key"});

    // Killed after another made the key: the next process that loads the key removes it.
    leave(".user.key.tmp-fedcba9876543210");
    useHome("b");
    // Working in user b's folders in between means the return to user a loads a's key again. That
    // load is the step the comment above ties the removal to.
    ASSERT_TRUE(m_dp.protect("x", ProtectionScope::User));
    useHome("a");
    ASSERT_TRUE(m_dp.protect("x", ProtectionScope::User));
    EXPECT_EQ(names(), std::set<std::string> {"user.key"});
}

TEST(FakeDataProtection, SealsRecordsScopeAndNoticesChanges)
{
    FakeDataProtection fake;
    DataProtection &dp = fake;
    auto blob = dp.protect("text", ProtectionScope::Machine);
    ASSERT_TRUE(blob);
    // The fake records the scope of the last protect call.
    EXPECT_EQ(fake.lastScope(), ProtectionScope::Machine);
    auto plain = dp.unprotect(*blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), "text");
    std::string changed = *blob;
    changed.back() = 'X';
    EXPECT_FALSE(dp.unprotect(changed));
    // This switch forces every later protect to fail.
    fake.setFailProtect(true);
    EXPECT_FALSE(dp.protect("text", ProtectionScope::User));
}

} // namespace
} // namespace platform
