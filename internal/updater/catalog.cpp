/*
 * Decides whether a release catalog is trusted. verify caps the body, decodes the hex key, parses
 * the JSON envelope, Base64-decodes payload and signature, and checks an Ed25519 signature over
 * the payload bytes. Only after that does it parse the payload into a Catalog and apply
 * checkCatalog's rules on origin, schema, validity window, lifetime, releases and history. Every
 * rejection goes through notVerified, so callers see one public code. The field tuples serve both
 * reading a Release or Status and writing one back out, so the JSON names match both ways.
 */
#include "internal/updater/catalog.h"

#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/json_fields.h"
#include "internal/base/openssl_handles.h"

#include <QUrl>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <set>

namespace updater {

namespace {

using base::json::RecordReader;

// A catalog may be issued up to 600 s after now: at now 1800000000, issued_at 1800000600 passes
// and 1800000601 fails.
constexpr std::int64_t kFutureSlack = 600;
// The largest allowed expiresAt minus issuedAt; 180 × 86400 = 15552000.
constexpr std::int64_t kMaxLifetime = 15552000; // 180 days
constexpr std::size_t kMaxReleases = 8;
constexpr std::size_t kMaxHistoryEntries = 10;
constexpr std::int64_t kMaxBuild = 100000000;

struct Artefact
{
    std::string_view platform;
    std::string_view name;
};

// Maps each accepted platform key to its artefact name. A current release path must be
// "/downloads/" plus that name, and its size of 5 bounds the number of history lists.
constexpr std::array<Artefact, 5> kArtefacts = {{
    {"windows-amd64", "Tovrin-Windows-Setup.exe"},
    {"darwin-arm64", "Tovrin-macOS-arm64.dmg"},
    {"darwin-amd64", "Tovrin-macOS-x64.dmg"},
    {"linux-amd64", "Tovrin-Linux-amd64.deb"},
    {"android-arm64", "Halcyra-Remote-Android.apk"},
}};

// The reason is kept as the cause under the public code UPDATE_NOT_VERIFIED.
base::Error notVerified(std::string why)
{
    return base::Error::publicFailure("UPDATE_NOT_VERIFIED", base::Error(std::move(why)));
}

// Any failure, including a wrong key length or a malformed signature, gives false rather than an
// error. The digest passed to EVP_DigestVerifyInit is null because Ed25519 is verified in one shot
// by EVP_DigestVerify.
bool verifySignature(std::string_view key, std::string_view message, std::string_view signature)
{
    base::PkeyHandle pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
        reinterpret_cast<const unsigned char *>(key.data()), key.size()));
    base::DigestContext ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx
        || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
               signature.size(), reinterpret_cast<const unsigned char *>(message.data()),
               message.size())
        == 1;
}

// The same tuple drives ReadObject here and ToValue in ToJson.
constexpr auto kReleaseFields = std::tuple {base::json::Field {"version", &Release::version},
    base::json::Field {"build", &Release::build}, base::json::Field {"path", &Release::path},
    base::json::Field {"sha256", &Release::sha256}, base::json::Field {"size", &Release::size}};

constexpr auto kStatusFields = std::tuple {base::json::Field {"available", &Status::available},
    base::json::Field {"version", &Status::version}, base::json::Field {"build", &Status::build},
    base::json::Field {"size", &Status::size}};

base::Status readRelease(simdjson::dom::element element, Release &release)
{
    return base::json::ReadObject(element, release, kReleaseFields);
}

base::Status readReleases(simdjson::dom::element element, std::map<std::string, Release> &out)
{
    simdjson::dom::object object;
    if (element.get_object().get(object))
        return base::fail("json: releases: not an object");
    // Entries go in through map assignment, so if a key repeats, the last one read replaces the
    // earlier one.
    for (auto [key, value] : object) {
        Release release;
        if (auto read = readRelease(value, release); !read)
            return read;
        out[std::string(key)] = std::move(release);
    }
    return {};
}

base::Status readHistory(
    simdjson::dom::element element, std::map<std::string, std::vector<Release>> &out)
{
    simdjson::dom::object object;
    if (element.get_object().get(object))
        return base::fail("json: history: not an object");
    // Each history list keeps its JSON order; checkCatalog relies on that order being newest
    // first.
    for (auto [key, value] : object) {
        simdjson::dom::array list;
        if (value.get_array().get(list))
            return base::fail("json: history: not a list");
        std::vector<Release> releases;
        for (simdjson::dom::element entry : list) {
            Release release;
            if (auto read = readRelease(entry, release); !read)
                return read;
            releases.push_back(std::move(release));
        }
        out[std::string(key)] = std::move(releases);
    }
    return {};
}

// "^\d+\.\d+\.\d+$" with ASCII digits.
bool isVersion(std::string_view text)
{
    // Digits are counted per part, and a dot is taken only after at least one digit and at most
    // twice. So "1.22.3" passes, while "1..2", "1.2.3." (no digits after the last dot) and "1.2"
    // (one dot) fail.
    int parts = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0 && parts < 2) {
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    return parts == 2 && digits > 0;
}

bool isDigest(std::string_view text)
{
    // The length is checked on the decoded bytes, so 64 hexadecimal digits are needed.
    auto bytes = base::HexDecode(text);
    return bytes && bytes->size() == 32;
}

bool isSize(std::int64_t size)
{
    // Accepts 1 through 2^29 bytes (536870912); 0 and 536870913 fail.
    return size >= 1 && size <= kMaxReleaseBytes;
}

// https, a host, and nothing else: no user information, path, query or fragment.
bool isOrigin(std::string_view origin)
{
    const QUrl url(QString::fromUtf8(origin.data(), qsizetype(origin.size())), QUrl::StrictMode);
    return url.isValid() && url.scheme() == "https" && !url.host().isEmpty()
        && url.userInfo().isEmpty() && url.path().isEmpty() && !url.hasQuery()
        && !url.hasFragment();
}

std::optional<base::Error> checkCatalog(const Catalog &c, std::string_view origin, std::int64_t now)
{
    // The caller's origin must itself be a bare https origin, and the signed server field must
    // equal it exactly.
    if (!isOrigin(origin) || c.server != origin)
        return notVerified("catalog is for another server");
    if (c.schema != 1)
        return notVerified("unknown catalog schema");
    // A catalog is valid while issuedAt ≤ now + 600 and now < expiresAt; expiresAt equal to now is
    // already too late.
    if (c.issuedAt > now + kFutureSlack || now >= c.expiresAt)
        return notVerified("catalog is not valid now");
    if (c.issuedAt >= c.expiresAt || c.expiresAt - c.issuedAt > kMaxLifetime)
        return notVerified("catalog lifetime out of range");
    if (c.releases.empty() || c.releases.size() > kMaxReleases)
        return notVerified("catalog release count out of range");
    for (const auto &[platform, release] : c.releases) {
        const std::string_view artefact = ArtefactName(platform);
        // A key outside kArtefacts gives an empty name, which rejects the whole catalog.
        if (artefact.empty() || release.path != "/downloads/" + std::string(artefact)
            || !isVersion(release.version) || release.build < 1 || release.build > kMaxBuild
            || !isDigest(release.sha256) || !isSize(release.size))
            return notVerified("invalid release of " + platform);
    }
    if (c.history.size() > kArtefacts.size())
        return notVerified("too many history lists");
    for (const auto &[platform, list] : c.history) {
        auto current = c.releases.find(platform);
        // Each history key needs a current release of the same key, and each list holds at most 10
        // entries.
        if (current == c.releases.end() || list.size() > kMaxHistoryEntries)
            return notVerified("invalid history of " + platform);
        const std::string artefact(ArtefactName(platform));
        std::int64_t previous = current->second.build;
        std::set<std::string> versions {current->second.version};
        // Builds must fall strictly from the current build down to 1, and versions must differ
        // from one another and from the current one. With current build 63, entries 61 then 60
        // pass, but 60 then 61 fail. The path embeds the build: 61 needs "/downloads/history/61/"
        // plus the artefact name.
        for (const Release &entry : list) {
            if (entry.build < 1 || entry.build >= previous || !isVersion(entry.version)
                || !versions.insert(entry.version).second
                || entry.path
                    != "/downloads/history/" + std::to_string(entry.build) + "/" + artefact
                || !isDigest(entry.sha256) || !isSize(entry.size))
                return notVerified("invalid history entry of " + platform);
            previous = entry.build;
        }
    }
    return std::nullopt;
}

} // namespace

// Linear search of the five-entry table; the returned views point into its static strings.
std::string_view ArtefactName(std::string_view platform)
{
    for (const Artefact &a : kArtefacts) {
        if (a.platform == platform)
            return a.name;
    }
    return {};
}

// The same checks, with the key the build supplies through CatalogPublicKeyHex.
base::Result<Catalog> Verify(std::string_view body, std::string_view origin, std::int64_t now)
{
    return verify(body, origin, now, CatalogPublicKeyHex());
}

base::Result<Catalog> verify(
    std::string_view body, std::string_view origin, std::int64_t now, std::string_view publicKeyHex)
{
    // The size cap applies before any parsing.
    if (body.size() > kMaxCatalogBytes)
        return base::fail(notVerified("catalog too large"));
    const auto key = base::HexDecode(publicKeyHex);
    if (!key || key->size() != 32)
        return base::fail(notVerified("invalid catalog key"));

    base::json::Document doc;
    std::string payloadText, signatureText;
    // payloadText and signatureText are std::string copies, so they stay valid when doc parses the
    // payload below.
    if (!doc.parse(body))
        return base::fail(notVerified("catalog envelope is not JSON"));
    RecordReader envelope;
    envelope.field("payload", payloadText).field("signature", signatureText);
    if (!envelope.read(doc.root()))
        return base::fail(notVerified("invalid catalog envelope"));
    auto payload = base::Base64Decode(payloadText);
    auto signature = base::Base64Decode(signatureText);
    if (!payload || !signature)
        return base::fail(notVerified("catalog envelope is not Base64"));
    // The signature covers the decoded payload bytes and is checked before that payload is parsed
    // at all.
    if (!verifySignature(*key, *payload, *signature))
        return base::fail(notVerified("catalog signature does not verify"));

    Catalog catalog;
    if (!doc.parse(*payload))
        return base::fail(notVerified("catalog payload is not JSON"));
    RecordReader reader;
    reader.field("schema", catalog.schema)
        .field("server", catalog.server)
        .field("issued_at", catalog.issuedAt)
        .field("expires_at", catalog.expiresAt)
        .field(
            "releases", [&](simdjson::dom::element e) { return readReleases(e, catalog.releases); })
        .field(
            "history", [&](simdjson::dom::element e) { return readHistory(e, catalog.history); });
    if (!reader.read(doc.root()))
        return base::fail(notVerified("invalid catalog payload"));
    // Reading only fills the fields; the trust rules are applied here, after a successful read.
    if (auto failure = checkCatalog(catalog, origin, now))
        return base::fail(std::move(*failure));
    return catalog;
}

// Emits the same field names that readRelease accepts.
base::json::Value ToJson(const Release &release)
{
    return base::json::ToValue(release, kReleaseFields);
}

base::json::Value ToJson(const Status &status)
{
    return base::json::ToValue(status, kStatusFields);
}

} // namespace updater
