#pragma once

// The signed release catalog: its records, the platform artefact table and the checks that
// decide whether a catalog is trusted. Pure functions; thread-safe.

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// One downloadable build of one platform.
struct Release
{
    std::string version; // three dot-separated decimal numbers
    std::int64_t build = 0;
    std::string path; // below the server origin
    std::string sha256; // 64 hexadecimal digits
    std::int64_t size = 0;
};

struct Catalog
{
    std::int64_t schema = 0;
    std::string server;
    std::int64_t issuedAt = 0; // Unix seconds
    std::int64_t expiresAt = 0;
    std::map<std::string, Release> releases; // platform key -> current release
    std::map<std::string, std::vector<Release>> history; // platform key -> earlier, newest first
};

// The answer of an update check.
struct Status
{
    bool available = false;
    std::string version;
    std::int64_t build = 0;
    std::int64_t size = 0;
};

// The platform key this build reads.
inline constexpr std::string_view kPlatformKey = "linux-amd64";

inline constexpr std::size_t kMaxCatalogBytes = 32768;
inline constexpr std::int64_t kMaxReleaseBytes = std::int64_t(1) << 29;

// The artefact file name of a platform key, or empty for a key outside the table.
std::string_view ArtefactName(std::string_view platform);

// The built-in catalog public key (64 hexadecimal digits), a build setting.
std::string_view CatalogPublicKeyHex();

// Checks a catalog envelope against the built-in key. Every failure is UPDATE_NOT_VERIFIED.
base::Result<Catalog> Verify(std::string_view body, std::string_view origin, std::int64_t now);
// The same with the key given (64 hexadecimal digits).
base::Result<Catalog> verify(std::string_view body, std::string_view origin, std::int64_t now,
    std::string_view publicKeyHex);

// {"version","build","path","sha256","size"}, as update-versions answers and release.json holds.
base::json::Value ToJson(const Release &release);
// {"available","version","build","size"}.
base::json::Value ToJson(const Status &status);

} // namespace updater
