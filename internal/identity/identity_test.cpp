/*
 * Tests the identity file functions against the real platform data protection. HOME, the XDG
 * folders and the test root are pointed into a temporary folder, so keys are really made but only
 * there. The cases cover the JSON key order and lenient reading, round trips in both scopes, the
 * refusal of altered or foreign files, telling a missing file apart, failed saves that must keep
 * the old file, and a writer process killed during a save. The helpers plant bytes, list folders,
 * read modes and build a sample identity with every field filled.
 */
#include "internal/identity/identity.h"
#include "tests/support/read_file.h"

#include "internal/platform/data_protection_fake.h"
#include "internal/platform/test_env.h"
#include "tests/support/child_process.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace identity {
namespace {

using platform::ProtectionScope;

// Replaces the file with exactly these bytes; the tests use it to plant damaged or foreign
// content.
void writeFile(const std::string &path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<long>(bytes.size()));
}

// The names are sorted so that comparisons do not depend on readdir order. A folder that cannot be
// opened gives an empty list. The list shows that no temporary sibling was left behind.
std::vector<std::string> filesIn(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d)) {
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
                names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Only the permission bits are kept. A failed stat is reported and returns the bits of the zeroed
// struct, which are 0.
mode_t modeOf(const std::string &path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every field is non-empty and generatedPassword is true, so no key is left out when this identity
// is written.
Identity sample()
{
    Identity id;
    id.displayName = "Front desk";
    id.generatedPassword = true;
    id.server = "https://remote.example.com";
    id.deviceId = "123456789012";
    id.secret = "AbQpIfGhBvPwOhPkLkJhKgDbQn3942328331-_nppnb";
    id.unattendedPassword = "abcdefgh2345";
    id.permanentPassword = "owner pass";
    return id;
}

// Private user folders and a private stand-in for "/", so real keys are made and used.
class IdentityTest : public ::testing::Test
{
protected:
    // Each key and file the test makes therefore lands inside m_tmp.
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_env.set("HOME", path("home"));
        m_env.set("XDG_DATA_HOME", path("home/data"));
        m_env.set("XDG_CONFIG_HOME", path("home/config"));
        m_env.set("HALCYRA_TEST_ROOT", path("root"));
    }
    std::string path(const std::string &relative) const
    {
        return m_tmp.path().toStdString() + "/" + relative;
    }

    QTemporaryDir m_tmp;
    platform::ScopedEnv m_env;
};

TEST(IdentityJson, KeysInTableOrderAndEmptyOnesLeftOut)
{
    EXPECT_EQ(identityJson(sample()),
        R"({"display_name":"Front desk","generated_password":true,)"
        R"("server":"https://remote.example.com","device_id":"123456789012",)"
        R"("device_secret":"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde",)"
        R"("unattended_password":"abcdefgh2345","permanent_password":"owner pass"})");
    // With only server set, display_name, the false generated_password and both passwords are
    // omitted. Server, device_id and device_secret are always written, even when empty.
    Identity bare;
    bare.server = "s";
    EXPECT_EQ(identityJson(bare), R"({"server":"s","device_id":"","device_secret":""})");
}

TEST(IdentityJson, ReadingIsLenient)
{
    struct Case
    {
        const char *name;
        const char *json;
        const char *error; // null: read
    };
    // Every readable case must come out with server "s". In "later key wins", "Server" overrides
    // the earlier "server". The error texts are compared exactly.
    const Case cases[] = {
        {"other letter case and extra keys",
            R"({"Display_Name":"a","SERVER":"s","Device_ID":"d","x":{"y":[1]},"device_secret":"k"})",
            nullptr},
        {"missing keys stay empty", R"({"server":"s"})", nullptr},
        {"null leaves a field empty", R"({"server":"s","device_id":null})", nullptr},
        {"later key wins", R"({"server":"old","Server":"s"})", nullptr},
        {"wrong type", R"({"server":1})", "json: field server: wrong type"},
        {"not an object", R"(["server"])", "json: not an object"},
        {"not JSON", "server=s", "json: invalid"},
    };
    for (const auto &c : cases) {
        auto id = parseIdentityJson(c.json);
        if (c.error) {
            ASSERT_FALSE(id) << c.name;
            EXPECT_EQ(id.error().text(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(id) << c.name << ": " << id.error().describe();
        EXPECT_EQ(id->server, "s") << c.name;
    }
    // The first case is read again to check that keys in other letter cases still filled their
    // fields.
    auto mixed = parseIdentityJson(cases[0].json);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->displayName, "a");
    EXPECT_EQ(mixed->deviceId, "d");
    EXPECT_EQ(mixed->secret, "k");
    // The extra keys are gone once written again.
    EXPECT_EQ(identityJson(*mixed),
        R"({"display_name":"a","server":"s","device_id":"d","device_secret":"k"})");
}

TEST_F(IdentityTest, RoundTripsInBothScopesThroughOneReadPath)
{
    // The display name carries quotes, braces and <&> to test escaping. The device id is all
    // zeros, and an empty Identity() is among the cases too.
    Identity odd = sample();
    odd.displayName = R"({"nested":"json <&>"})";
    odd.deviceId = "000000000000";
    odd.generatedPassword = false;
    odd.permanentPassword.clear();
    const Identity cases[] = {sample(), odd, Identity()};
    for (const auto scope : {ProtectionScope::User, ProtectionScope::Machine}) {
        for (const Identity &id : cases) {
            // The same nested folder is used for every case; the first save creates it together
            // with its parents.
            const std::string dir = path("state/deep/er");
            ASSERT_TRUE(saveIdentity(dir, scope, id));
            const std::string sealed = testsupport::ReadWholeFile(dir + "/identity.dpapi");
            // The key name must not appear in the sealed bytes, which shows the file is not plain
            // JSON.
            EXPECT_EQ(sealed.find("device_id"), std::string::npos);
            auto loaded = LoadIdentity(dir);
            ASSERT_TRUE(loaded) << loaded.error().describe();
            EXPECT_EQ(*loaded, id);
            // Decoding the file's bytes directly shows that one read path opens both scopes.
            auto decoded = Decode(sealed);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, id);
        }
    }
    // Only "state" and the deepest folder are checked for 0700, along with the file's 0600. Only
    // the file itself may remain in the folder.
    EXPECT_EQ(modeOf(path("state")), 0700u);
    EXPECT_EQ(modeOf(path("state/deep/er")), 0700u);
    EXPECT_EQ(modeOf(path("state/deep/er/identity.dpapi")), 0600u);
    EXPECT_EQ(filesIn(path("state/deep/er")), std::vector<std::string> {"identity.dpapi"});

    auto sealed = encode(ProtectionScope::Machine, sample());
    ASSERT_TRUE(sealed);
    auto opened = Decode(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, sample());
}

TEST_F(IdentityTest, ChangedCutAndForeignFilesAreRefused)
{
    const std::string dir = path("state");
    ASSERT_TRUE(saveIdentity(dir, ProtectionScope::User, sample()));
    const std::string good = testsupport::ReadWholeFile(dir + "/identity.dpapi");
    std::string flipped = good;
    // Flipping bit 0x20 of the middle byte changes a single byte and keeps the length.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);

    // The fake store seals with a key the real protection does not have, so the real one must
    // refuse its blob.
    platform::FakeDataProtection fake;
    auto foreign = encode(ProtectionScope::User, sample(), fake);
    ASSERT_TRUE(foreign);

    const std::pair<const char *, std::string> cases[] = {
        {"changed byte", flipped},
        {"cut short", good.substr(0, good.size() - 1)},
        {"cut to nothing", ""},
        {"sealed by another store", *foreign},
        {"plain JSON", identityJson(sample())},
    };
    // Each damaged or foreign file must fail to load and must not be taken for a missing file; ""
    // makes an empty file.
    for (const auto &[name, bytes] : cases) {
        writeFile(dir + "/identity.dpapi", bytes);
        auto loaded = LoadIdentity(dir);
        ASSERT_FALSE(loaded) << name;
        EXPECT_FALSE(isMissingFile(loaded.error())) << name;
    }

    // Sealed by another user: their own key does not open it.
    writeFile(dir + "/identity.dpapi", good);
    // After XDG_DATA_HOME moves, the save under other-state runs in the second environment before
    // the load. The file sealed under the first key must then fail to load.
    m_env.set("XDG_DATA_HOME", path("other/data"));
    ASSERT_TRUE(saveIdentity(path("other-state"), ProtectionScope::User, sample()));
    EXPECT_FALSE(LoadIdentity(dir));
}

TEST_F(IdentityTest, MissingFileIsToldApart)
{
    // A folder that does not exist yields ENOENT, which is the missing-file case.
    auto missing = LoadIdentity(path("nowhere"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isMissingFile(missing.error())) << missing.error().describe();

    ASSERT_EQ(::mkdir(path("state").c_str(), 0700), 0);
    // A folder named identity.dpapi makes the read fail without counting as missing.
    ASSERT_EQ(::mkdir(path("state/identity.dpapi").c_str(), 0700), 0);
    auto folder = LoadIdentity(path("state"));
    ASSERT_FALSE(folder);
    EXPECT_FALSE(isMissingFile(folder.error()));
}

TEST_F(IdentityTest, FailedSaveKeepsOldFileAndLeavesNoTemporary)
{
    const std::string dir = path("state");
    Identity before = sample();
    ASSERT_TRUE(saveIdentity(dir, ProtectionScope::User, before));
    const std::string old = testsupport::ReadWholeFile(dir + "/identity.dpapi");
    Identity bigger = sample();
    // A 64 KiB display name makes the sealed data far larger than the 4096-byte size limit used
    // below.
    bigger.displayName = std::string(64 * 1024, 'n');

    // Sealing fails.
    platform::FakeDataProtection failing;
    // Sealing fails before makeFolders runs, so nothing on disk changes.
    failing.setFailProtect(true);
    EXPECT_FALSE(saveIdentity(dir, ProtectionScope::User, bigger, failing));

    // Writing fails part way, as on a full disk: the file size limit stops the write.
    {
        struct sigaction ignore
        {
        }, previous {};
        // With SIGXFSZ ignored, passing RLIMIT_FSIZE makes the write return an error instead of
        // killing the test process.
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &previous);
        rlimit saved {};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The limit and the handler are restored before the ASSERT. An early return on failure
        // would otherwise leave them in force for the rest of the run.
        auto st = saveIdentity(dir, ProtectionScope::User, bigger);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &previous, nullptr);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), base::ErrorKind::FileOperation) << st.error().describe();
    }

    // The rename fails: a folder stands where the file should go.
    ASSERT_TRUE(saveIdentity(path("other"), ProtectionScope::User, before));
    ASSERT_EQ(::mkdir(path("blocked").c_str(), 0700), 0);
    // A non-empty folder at the target cannot be replaced by rename, so the save fails only at its
    // last step. The folder listing then shows that the temporary was removed.
    ASSERT_EQ(::mkdir(path("blocked/identity.dpapi").c_str(), 0700), 0);
    ::close(::open(path("blocked/identity.dpapi/x").c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_FALSE(saveIdentity(path("blocked"), ProtectionScope::User, before));
    EXPECT_EQ(filesIn(path("blocked")), std::vector<std::string> {"identity.dpapi"});

    // After three failed saves, the first file must still be byte for byte what was saved first.
    EXPECT_EQ(testsupport::ReadWholeFile(dir + "/identity.dpapi"), old);
    EXPECT_EQ(filesIn(dir), std::vector<std::string> {"identity.dpapi"});
    auto loaded = LoadIdentity(dir);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, before);
}

// Run only as the child of the next test: saves two identities in turn until it is killed,
// writing one line to standard output after each completed save.
TEST(IdentityWriterChild, SavesUntilKilled)
{
    // The variable is set only by the parent test, so an ordinary run skips this test instead of
    // saving forever.
    const char *dir = std::getenv("HALCYRA_IDENTITY_WRITER_DIR");
    if (!dir)
        GTEST_SKIP() << "helper process of KillMidWriteLeavesAWholeFile";
    Identity a = sample();
    // The two records differ in name length and secret, so the parent can tell which complete
    // record it read. The large names also make each write take longer, which gives the kill a
    // wider window.
    a.displayName = std::string(256 * 1024, 'a');
    Identity b = sample();
    b.displayName = std::string(300 * 1024, 'b');
    b.secret = std::string(43, 'B');
    // Saves alternate between a and b, and the loop stops at the first save that fails.
    for (unsigned i = 0;; ++i) {
        if (!saveIdentity(dir, ProtectionScope::User, i % 2 ? b : a))
            return;
        (void)!::write(1, "saved\n", 6);
    }
}

TEST_F(IdentityTest, KillMidWriteLeavesAWholeFile)
{
    const std::string dir = path("state");
    Identity first = sample();
    ASSERT_TRUE(saveIdentity(dir, ProtectionScope::User, first));
    m_env.set("HALCYRA_IDENTITY_WRITER_DIR", dir);

    // A random delay of 0 to 20 ms spreads the kill over different points of a save.
    std::mt19937 random(std::random_device {}());
    // A save takes a few milliseconds; a kill somewhere in the next few lands before, inside
    // or after a write.
    std::uniform_int_distribution<int> delayMicros(0, 20000);
    for (int round = 0; round < 10; ++round) {
        {
            testsupport::ChildProcess child;
            // The test binary runs itself with only the writer test selected. The writer directory
            // reaches the child through the environment set above.
            ASSERT_TRUE(child.start(
                "/proc/self/exe", {"--gtest_filter=IdentityWriterChild.SavesUntilKilled"}));
            // Wait for one completed save, then kill it at some point of a later one.
            std::string out;
            char buffer[256];
            // The parent waits up to 20 s for each read, and a read of 0 or less means the child
            // ended; its stderr is shown. Once one save has completed, the file no longer holds
            // the first identity.
            while (out.find("saved\n") == std::string::npos) {
                ASSERT_TRUE(child.stdoutReadable(std::chrono::seconds(20)));
                const ssize_t n = ::read(child.stdoutFd(), buffer, sizeof buffer);
                ASSERT_GT(n, 0) << child.stderrText();
                out.append(buffer, static_cast<std::size_t>(n));
            }
            ::usleep(static_cast<useconds_t>(delayMicros(random)));
        } // SIGKILL
        // The file must load as a whole a or a whole b, whatever point of the save the kill hit.
        auto loaded = LoadIdentity(dir);
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().describe();
        // The first letter and the exact length identify the record. An empty name gives '?' and
        // fails the check.
        const char c = loaded->displayName.empty() ? '?' : loaded->displayName[0];
        ASSERT_TRUE((c == 'a' && loaded->displayName.size() == 256 * 1024)
            || (c == 'b' && loaded->displayName.size() == 300 * 1024))
            << "round " << round;
        // The secret must belong to the same record as the name, which rules out a file that mixes
        // two saves.
        EXPECT_EQ(loaded->secret, c == 'a' ? sample().secret : std::string(43, 'B'));
    }
}

} // namespace
} // namespace identity
