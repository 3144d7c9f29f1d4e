// The trust rules of the release catalog, one case per rule edge, signed with a key of the test's
// own so that only the rule under test differs from a good catalog.

#include "internal/updater/catalog.h"

#include "internal/base/base64.h"
#include "testbed/server/catalog.h"

#include <gtest/gtest.h>

#include <functional>

namespace updater {
namespace {

using base::json::Value;

// A fixed now makes each time rule exact; the good payload is issued 60 s before it and expires
// 86400 s after.
constexpr std::int64_t kNow = 1800000000;
// Also the good payload's server field, and the origin check() passes by default.
const std::string kOrigin = "https://127.0.0.1:8443";
// 64 hexadecimal digits decode to the 32 bytes isDigest needs.
const std::string kDigest(64, 'a');

Value release(const std::string &version, std::int64_t build, const std::string &path)
{
    return {{"version", version}, {"build", build}, {"path", path}, {"sha256", kDigest},
        {"size", 4096}};
}

// The path carries the build, so build 61 gives "/downloads/history/61/Tovrin-Linux-amd64.deb", as
// checkCatalog demands.
Value historyEntry(const std::string &version, std::int64_t build)
{
    return release(
        version, build, "/downloads/history/" + std::to_string(build) + "/Tovrin-Linux-amd64.deb");
}

// Passes every rule: current 0.4.4 at build 63, with one history entry, 0.4.2 at build 61, below
// it.
Value goodPayload()
{
    return {{"schema", 1}, {"server", kOrigin}, {"issued_at", kNow - 60},
        {"expires_at", kNow + 86400},
        {"releases", {{"linux-amd64", release("0.4.4", 63, "/downloads/Tovrin-Linux-amd64.deb")}}},
        {"history", {{"linux-amd64", Value::array({historyEntry("0.4.2", 61)})}}}};
}

class VerifyTest : public ::testing::Test
{
protected:
    // Each test gets a fresh key pair, and its public key goes to verify directly, so the built-in
    // key is never involved.
    testbed::CatalogSigner signer = *testbed::CatalogSigner::Generate();

    std::string envelope(const std::string &payload)
    {
        return base::json::Encode(Value {{"payload", base::Base64Encode(payload)},
            {"signature", base::Base64Encode(*signer.sign(payload))}});
    }

    // Each payload is encoded and signed anew, so the signature always matches and only the
    // changed rule can fail.
    base::Result<Catalog> check(const Value &payload, const std::string &origin = kOrigin)
    {
        return verify(envelope(base::json::Encode(payload)), origin, kNow, signer.publicKeyHex());
    }
};

TEST_F(VerifyTest, AGoodCatalogGivesItsReleasesAndHistory)
{
    auto catalog = check(goodPayload());
    ASSERT_TRUE(catalog) << catalog.error().describe();
    const Release &current = catalog->releases.at("linux-amd64");
    EXPECT_EQ(current.version, "0.4.4");
    EXPECT_EQ(current.build, 63);
    EXPECT_EQ(current.size, 4096);
    ASSERT_EQ(catalog->history.at("linux-amd64").size(), 1u);
    EXPECT_EQ(catalog->history.at("linux-amd64")[0].build, 61);
}

TEST_F(VerifyTest, EveryRuleHoldsAtItsEdge)
{
    struct Case
    {
        const char *name;
        std::function<void(Value &)> change;
        bool passes;
    };
    const std::string artefact = "/downloads/Tovrin-Linux-amd64.deb";
    // These return references into the payload, so a case edits the current release or its history
    // in place.
    auto &&linux = [](Value &p) -> Value & { return p["releases"]["linux-amd64"]; };
    auto &&history = [](Value &p) -> Value & { return p["history"]["linux-amd64"]; };
    // Builds 62, 61, ... each with its own version.
    const auto entries = [](int count) {
        Value list = Value::array();
        for (int i = 0; i < count; ++i)
            list.push_back(historyEntry("0.3." + std::to_string(i), 62 - i));
        return list;
    };
    const std::vector<Case> cases = {
        {"issued 600 s ahead", [](Value &p) { p["issued_at"] = kNow + 600; }, true},
        {"issued 601 s ahead", [](Value &p) { p["issued_at"] = kNow + 601; }, false},
        {"expires now", [](Value &p) { p["expires_at"] = kNow; }, false},
        {"span of 180 days",
            [](Value &p) {
                p["issued_at"] = kNow - 100;
                // A span of exactly kMaxLifetime is still accepted.
                p["expires_at"] = kNow - 100 + 15552000;
            },
            true},
        {"span one second longer",
            [](Value &p) {
                p["issued_at"] = kNow - 100;
                // One second over kMaxLifetime is rejected.
                p["expires_at"] = kNow - 100 + 15552001;
            },
            false},
        {"schema 2", [](Value &p) { p["schema"] = 2; }, false},
        {"another server", [](Value &p) { p["server"] = "https://127.0.0.1:9443"; }, false},
        {"unknown platform key",
            [&](Value &p) { p["releases"]["linux-riscv64"] = release("0.4.4", 63, artefact); },
            false},
        {"wrong path", [&](Value &p) { linux(p)["path"] = "/downloads/setup.deb"; }, false},
        {"two-number version", [&](Value &p) { linux(p)["version"] = "0.4"; }, false},
        {"build 0", [&](Value &p) { linux(p)["build"] = 0; }, false},
        {"build 100000001", [&](Value &p) { linux(p)["build"] = 100000001; }, false},
        {"size 0", [&](Value &p) { linux(p)["size"] = 0; }, false},
        {"size 2^29", [&](Value &p) { linux(p)["size"] = 536870912; }, true},
        {"size 2^29 + 1", [&](Value &p) { linux(p)["size"] = 536870913; }, false},
        {"31-byte sha256", [&](Value &p) { linux(p)["sha256"] = std::string(62, 'a'); }, false},
        {"upper-case sha256", [&](Value &p) { linux(p)["sha256"] = std::string(64, 'A'); }, true},
        {"no releases", [](Value &p) { p["releases"] = Value::object(); }, false},
        {"history 60, 61",
            [&](Value &p) {
                // The entries rise from 60 to 61, while each must be below the one before it.
                history(p) = Value::array({historyEntry("0.4.1", 60), historyEntry("0.4.2", 61)});
            },
            false},
        {"history repeating the current version",
            [&](Value &p) { history(p) = Value::array({historyEntry("0.4.4", 61)}); }, false},
        {"history repeating its own version",
            [&](Value &p) {
                // The builds fall correctly, but the version 0.4.2 appears twice.
                history(p) = Value::array({historyEntry("0.4.2", 61), historyEntry("0.4.2", 60)});
            },
            false},
        {"history of the current build",
            [&](Value &p) { history(p) = Value::array({historyEntry("0.4.2", 63)}); }, false},
        {"history key without a release",
            [&](Value &p) {
                // windows-amd64 is a known artefact but has no current release, so its history is
                // refused.
                p["history"]["windows-amd64"] = Value::array({historyEntry("0.4.2", 61)});
            },
            false},
        {"10 history entries", [&](Value &p) { history(p) = entries(10); }, true},
        {"11 history entries", [&](Value &p) { history(p) = entries(11); }, false},
        {"bad history path",
            [&](Value &p) {
                // The first entry has build 61, but its path names build 60.
                history(p)[0]["path"] = "/downloads/history/60/Tovrin-Linux-amd64.deb";
            },
            false},
        {"history size 0", [&](Value &p) { history(p)[0]["size"] = 0; }, false},
        {"no history", [](Value &p) { p.erase("history"); }, true},
        {"unknown keys are ignored", [](Value &p) { p["note"] = "hello"; }, true},
        {"key case does not matter",
            [](Value &p) {
                // The payload passes with "Schema" in place of "schema", so field names are
                // matched without regard to case.
                p["Schema"] = p["schema"];
                p.erase("schema");
            },
            true},
    };
    // Each case starts from a fresh good payload, so no change leaks into the next case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Value payload = goodPayload();
        c.change(payload);
        auto catalog = check(payload);
        EXPECT_EQ(bool(catalog), c.passes) << (catalog ? "" : catalog.error().describe());
        if (!catalog) {
            // Whatever rule fails, the visible error text is the single public code.
            EXPECT_EQ(catalog.error().text(), "UPDATE_NOT_VERIFIED");
        }
    }
}

TEST_F(VerifyTest, TheBodyIsCappedAt32768Bytes)
{
    // The envelope's unknown key pads the body to the exact size.
    const std::string payload = base::json::Encode(goodPayload());
    const std::string signature = base::Base64Encode(*signer.sign(payload));
    // Measures the envelope with an empty pad, then fills the pad with size − base characters of
    // 'p', each one byte when encoded. The requested size must be at least base.
    const auto bodyOf = [&](std::size_t size) {
        Value e = {{"payload", base::Base64Encode(payload)}, {"signature", signature}, {"pad", ""}};
        const std::size_t base = base::json::Encode(e).size();
        e["pad"] = std::string(size - base, 'p');
        return base::json::Encode(e);
    };
    // 32768 is kMaxCatalogBytes itself and is accepted; one byte more is refused before any
    // parsing.
    ASSERT_EQ(bodyOf(32768).size(), 32768u);
    EXPECT_TRUE(verify(bodyOf(32768), kOrigin, kNow, signer.publicKeyHex()));
    auto over = verify(bodyOf(32769), kOrigin, kNow, signer.publicKeyHex());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "UPDATE_NOT_VERIFIED");
}

TEST_F(VerifyTest, SignatureKeyAndOriginAreChecked)
{
    const std::string payload = base::json::Encode(goodPayload());
    const std::string body = envelope(payload);
    const auto other = *testbed::CatalogSigner::Generate();
    // Both a different 32-byte key and a one-byte key must fail.
    EXPECT_FALSE(verify(body, kOrigin, kNow, other.publicKeyHex()));
    EXPECT_FALSE(verify(body, kOrigin, kNow, "00"));

    std::string tampered = payload;
    // Turns "0.4.4" into "0.4.5" while the signature still covers the original bytes.
    tampered[tampered.find("0.4.4") + 4] = '5';
    EXPECT_FALSE(verify(base::json::Encode(Value {{"payload", base::Base64Encode(tampered)},
                            {"signature", base::Base64Encode(*signer.sign(payload))}}),
        kOrigin, kNow, signer.publicKeyHex()));
    // "*" is not Base64, so decoding fails before any signature check.
    EXPECT_FALSE(
        verify("{\"payload\":\"*\",\"signature\":\"\"}", kOrigin, kNow, signer.publicKeyHex()));
    EXPECT_FALSE(verify("not json", kOrigin, kNow, signer.publicKeyHex()));

    // The server rule needs https and a bare origin; a catalog naming such an origin still fails.
    for (const std::string origin : {"http://127.0.0.1:8080", "https://user@127.0.0.1:8443",
             "https://127.0.0.1:8443/", "https://127.0.0.1:8443?q", "https://127.0.0.1:8443#f"}) {
        SCOPED_TRACE(origin);
        Value p = goodPayload();
        p["server"] = origin;
        EXPECT_FALSE(check(p, origin));
    }
}

TEST_F(VerifyTest, TheBuiltInKeyIsTheTestbeds)
{
    EXPECT_EQ(CatalogPublicKeyHex().size(), 64u);
    // The built-in key is the testbed's, not this test's signer's, so the signature cannot verify
    // against it.
    EXPECT_FALSE(Verify(envelope(base::json::Encode(goodPayload())), kOrigin, kNow));
}

} // namespace
} // namespace updater
