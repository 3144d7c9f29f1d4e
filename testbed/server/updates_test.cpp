// The signed update catalog and its downloads, and the seed/saved state format.

#include "testbed/server/catalog.h"
#include "testbed/server/server_test_support.h"
#include "testbed/server/state.h"

#include "internal/base/base64.h"
#include "internal/base/clock.h"
#include "internal/base/crypto.h"

#include "testbed_keys.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <regex>

namespace testbed::testing {
namespace {

// Runs the server on a fake clock, so catalog timestamps are exact numbers.
class UpdatesTest : public ServerFixture
{
public:
    base::FakeClock clock;

    // Without a seed file the server starts with the default releases, two per platform, as the
    // first test expects.
    void startWith(const QString &seedFile = {})
    {
        ServerOptions options;
        options.certificateFile = QStringLiteral(HALCYRA_TESTBED_KEY_DIR "/server_cert.pem");
        options.keyFile = QStringLiteral(HALCYRA_TESTBED_KEY_DIR "/server_key.pem");
        options.catalogKeyFile = QStringLiteral(HALCYRA_TEST_CATALOG_KEY_FILE);
        options.seedFile = seedFile;
        options.clock = &clock;
        startServer(options);
    }

    // The verified payload, or null.
    Value catalog()
    {
        // Besides fetching, checks that the envelope stays within 32768 bytes, that the signature
        // verifies with the built-in public key, and that flipping one bit of the middle payload
        // byte makes verification fail.
        const Response r = call(port, tls, "GET", "/api/updates");
        EXPECT_EQ(r.status, 200);
        EXPECT_LE(r.body.size(), 32768);
        const Value envelope = r.json();
        auto payload = base::Base64Decode(envelope.value("payload", ""));
        auto signature = base::Base64Decode(envelope.value("signature", ""));
        if (!payload || !signature)
            return nullptr;
        EXPECT_TRUE(VerifyEd25519(HALCYRA_TEST_CATALOG_PUBLIC_KEY, *payload, *signature));
        std::string tampered = *payload;
        tampered[tampered.size() / 2] ^= 1;
        EXPECT_FALSE(VerifyEd25519(HALCYRA_TEST_CATALOG_PUBLIC_KEY, tampered, *signature));
        // A payload that is not JSON gives an empty Value, so the caller's later expectations
        // fail.
        return base::json::Parse(*payload).value_or(Value());
    }
};

TEST_F(UpdatesTest, CatalogVerifiesWithTheBuildKeyAndMatchesTheDownloads)
{
    startWith();
    EXPECT_EQ(server->catalogPublicKeyHex(), HALCYRA_TEST_CATALOG_PUBLIC_KEY);
    const Value c = catalog();
    const std::int64_t now = 1704067200; // the fake clock's start
    EXPECT_EQ(c["schema"], 1);
    EXPECT_EQ(c["server"], origin);
    const auto issued = c["issued_at"].get<std::int64_t>();
    const auto expires = c["expires_at"].get<std::int64_t>();
    EXPECT_EQ(issued, now - 60);
    EXPECT_GT(expires, now);
    // 15552000 seconds is 180 days, the longest validity a client accepts.
    EXPECT_LE(expires - issued, 15552000);

    const std::regex version(R"(^\d+\.\d+\.\d+$)");
    int files = 0;
    // Each platform should list current build 63 and history build 61; every download must match
    // the listed size, content-length and digest.
    for (const char *platform : {"windows-amd64", "linux-amd64"}) {
        SCOPED_TRACE(platform);
        std::vector<Value> releases = {c["releases"][platform]};
        for (const Value &h : c["history"][platform])
            releases.push_back(h);
        ASSERT_EQ(releases.size(), 2u);
        EXPECT_EQ(releases[0]["path"], "/downloads/" + ArtefactName(platform));
        EXPECT_EQ(releases[1]["path"], "/downloads/history/61/" + ArtefactName(platform));
        EXPECT_GT(releases[0]["build"], releases[1]["build"]);
        for (const Value &r : releases) {
            EXPECT_TRUE(std::regex_match(r["version"].get<std::string>(), version));
            const Response file = call(port, tls, "GET", QByteArray::fromStdString(r["path"]));
            ASSERT_EQ(file.status, 200);
            EXPECT_EQ(file.body.size(), r["size"].get<qsizetype>());
            EXPECT_EQ(file.header("content-length").toLongLong(), r["size"].get<qsizetype>());
            EXPECT_EQ(base::Sha256Hex(file.body.toStdString()), r["sha256"]);
            ++files;
        }
    }
    // Two platforms with two releases each make four downloads.
    EXPECT_EQ(files, 4);
    // HEAD leaves the body out but keeps the length of the 4096-byte current release.
    EXPECT_EQ(call(port, tls, "HEAD", "/downloads/Tovrin-Linux-amd64.deb").header("content-length"),
        "4096");
    // Build 60 is not a release, so its history path is not found.
    EXPECT_EQ(call(port, tls, "GET", "/downloads/history/60/Tovrin-Linux-amd64.deb").status, 404);

    // Time moves: a later catalog is issued later.
    clock.advance(std::chrono::hours(1));
    // An hour later the catalog is issued at 1704067200 + 3600 - 60.
    EXPECT_EQ(catalog()["issued_at"], now + 3600 - 60);
}

// Covers a release read from a file, a seeded digest override, and a platform with no artefact
// name.
TEST_F(UpdatesTest, SeededReleasesFilesAndDigestOverride)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile package(dir.filePath("setup.bin"));
    ASSERT_TRUE(package.open(QIODevice::WriteOnly));
    package.write("real package bytes");
    package.close();
    const std::string upper(64, 'A');
    // "real package bytes" is 18 bytes, the size the catalog must report. The linux release sets
    // sha256 to 64 'A's, which is listed as given, and solaris-sparc has no artefact name, so it
    // is left out.
    const Value seed = {{"releases",
        {{"windows-amd64", {Value {{"version", "1.0.0"}, {"build", 100}, {"file", "setup.bin"}}}},
            {"linux-amd64",
                {Value {{"version", "1.0.0"}, {"build", 100}, {"size", 10}, {"sha256", upper}}}},
            {"solaris-sparc", {Value {{"version", "1.0.0"}, {"build", 100}, {"size", 10}}}}}}};
    QFile seedFile(dir.filePath("seed.json"));
    ASSERT_TRUE(seedFile.open(QIODevice::WriteOnly));
    seedFile.write(QByteArray::fromStdString(base::json::Encode(seed)));
    seedFile.close();
    startWith(seedFile.fileName());

    const Value c = catalog();
    EXPECT_EQ(c["releases"].size(), 2u); // unknown platforms are left out
    // Each platform has only one release, so no history key is written.
    EXPECT_FALSE(c.contains("history"));
    EXPECT_EQ(c["releases"]["windows-amd64"]["size"], 18);
    EXPECT_EQ(c["releases"]["windows-amd64"]["sha256"], base::Sha256Hex("real package bytes"));
    EXPECT_EQ(
        call(port, tls, "GET", "/downloads/Tovrin-Windows-Setup.exe").body, "real package bytes");
    EXPECT_EQ(c["releases"]["linux-amd64"]["sha256"], upper);
    EXPECT_EQ(call(port, tls, "GET", "/downloads/Tovrin-Linux-amd64.deb").body.size(), 10);
}

// Fills fields beyond the defaults, then requires that encoding the parsed text gives the same
// text byte for byte.
TEST(StateTest, SavedStateSeedsTheNextRun)
{
    State state = DefaultState();
    state.devices.push_back({"123456789012", std::string(43, 's'), "Desk"});
    state.users[1].credentials["123456789012"] = {{"version", 1}, {"iv", "i"}, {"ciphertext", "c"}};
    state.users[1].contacts.push_back({"123456789012", "Desk"});
    state.sessions.push_back({std::string(43, 't'), state.users[1].id, std::string(43, 'c'), 99});
    SessionRecord record;
    record.clientId = "client_000000000001";
    record.receivedRate = 1.5;
    state.history.push_back(record);
    const std::string text = EncodeState(state);
    auto again = ParseState(text);
    ASSERT_TRUE(again) << again.error().describe();
    EXPECT_EQ(EncodeState(*again), text);

    struct Bad
    {
        const char *json;
        const char *error;
    };
    // Each bad seed must name the first wrong member; releases fail directly, and a non-object
    // root fails as invalid JSON.
    for (const Bad &b : {Bad {R"({"users":[{"admin":"yes"}]})", "state: member admin: wrong type"},
             Bad {R"({"devices":{}})", "state: member devices: wrong type"},
             Bad {R"({"releases":{"linux-amd64":{}}})", "state: member releases: wrong type"},
             Bad {"[1]", "state: invalid JSON"}}) {
        auto parsed = ParseState(b.json);
        ASSERT_FALSE(parsed) << b.json;
        EXPECT_EQ(parsed.error().text(), b.error);
    }
}

// Generated bytes are deterministic, a shorter size gives a prefix of a longer one, and both build
// and platform change the content.
TEST(ReleaseBytesTest, DependOnPlatformBuildAndSize)
{
    EXPECT_EQ(ReleaseBytes("linux-amd64", 63, 100).size(), 100u);
    EXPECT_EQ(ReleaseBytes("linux-amd64", 63, 100), ReleaseBytes("linux-amd64", 63, 100));
    EXPECT_EQ(
        ReleaseBytes("linux-amd64", 63, 40), ReleaseBytes("linux-amd64", 63, 100).substr(0, 40));
    EXPECT_NE(ReleaseBytes("linux-amd64", 63, 100), ReleaseBytes("linux-amd64", 62, 100));
    EXPECT_NE(ReleaseBytes("linux-amd64", 63, 100), ReleaseBytes("windows-amd64", 63, 100));
}

} // namespace
} // namespace testbed::testing
