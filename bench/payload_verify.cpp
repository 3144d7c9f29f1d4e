// Payload verification throughput: sourceFiles over a 300 MiB payload (the largest the installer
// takes) beside a plain SHA-256 of the same files, read in the same pieces. Prints MB/s of both
// and their ratio (the cost of the manifest, the path and file checks, the engine pins, and
// keeping the verified bytes).

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/unique_fd.h"
#include "internal/desktopinstall/payload.h"
#include "internal/desktopinstall/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using desktopinstall::kMaxPayloadBytes;

constexpr std::int64_t kMiB = 1024 * 1024;
// Odd, so median() picks the single middle round: index 3 of the 7 sorted rates.
constexpr int kRounds = 7;

// Bytes that do not compress or repeat, made fast.
std::string noise(std::size_t size, std::uint64_t seed)
{
    // Filled 8 bytes at a time by a 64-bit xorshift, with the state's bytes in host byte order. A
    // size that is not a multiple of 8 would keep zero bytes at its end, but every size here is a
    // multiple of 8.
    std::string bytes(size, '\0');
    // The seed is multiplied by an odd constant, which maps distinct seeds to distinct states, so
    // no two files start alike.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, 8);
    }
    return bytes;
}

// root is the payload folder, paths the files in the order they were written (the manifest is not
// among them), total their bytes, and pin the SHA-256 hex of the manifest text that sourceFiles is
// given.
struct Payload
{
    std::string root;
    std::string pin;
    std::vector<std::string> paths;
    std::int64_t total = 0;
};

// The fixed files and a few libraries, together exactly 300 MiB with the service script.
Payload writePayload(const std::string &root)
{
    // These come to 286 MiB plus 73728 bytes; the service script is sized to make up the rest.
    const std::vector<std::pair<std::string, std::int64_t>> sizes
        = {{"HalcyraRemote", 40 * kMiB}, {"halcyra-core", 20 * kMiB},
            {"agent/tovrin-service", 12 * kMiB}, {"agent/tovrin-ui", 4 * kMiB},
            {"setup/invoke-agent-install.sh", 8192}, {"engine/brisko_host", 30 * kMiB},
            {"engine/brisko_client", 30 * kMiB}, {"engine/brisko_core.so", 100 * kMiB},
            {"engine/icudtl.dat", 10 * kMiB}, {"libQt6Core.so", 20 * kMiB},
            {"libQt6Gui.so", 20 * kMiB}, {"licenses/THIRD-PARTY-NOTICES.txt", 64 * 1024}};
    Payload payload;
    payload.root = root;
    std::map<std::string, std::string> digests;
    std::uint64_t seed = 1;
    // Each digest goes into digests, a sorted map, so the manifest lists paths in sorted order
    // whatever the write order.
    auto place = [&](const std::string &path, const std::string &bytes) {
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        std::ofstream(root + "/" + path, std::ios::binary | std::ios::trunc) << bytes;
        digests[path] = base::Sha256Hex(bytes);
        payload.paths.push_back(path);
        payload.total += static_cast<std::int64_t>(bytes.size());
    };
    for (const auto &[path, size] : sizes)
        place(path, noise(static_cast<std::size_t>(size), seed++));
    std::string script = "#!/bin/sh\nwhile IFS= read -r line; do :; done <<'PINS'\n";
    // digests.at throws if a pinned engine name is not among the engine files written above, so
    // the two lists must agree.
    for (std::string_view name : desktopinstall::kPinnedEngineFiles)
        script
            += "'" + std::string(name) + "'='" + digests.at("engine/" + std::string(name)) + "'\n";
    script += "PINS\n";
    // The rest of the 300 MiB, so the payload is exactly as large as the installer allows.
    script.resize(static_cast<std::size_t>(kMaxPayloadBytes - payload.total), '#');
    place(std::string(desktopinstall::kServiceScript), script);

    base::json::Value manifest = base::json::Value::object();
    for (const auto &[path, digest] : digests)
        manifest[path] = digest;
    // The manifest is written beside the files but is not in paths or total, so neither plainHash
    // nor the MB/s figures count it.
    const std::string text = base::json::Encode(manifest);
    fs::create_directories(root + "/agent");
    std::ofstream(root + "/" + std::string(desktopinstall::kManifestPath), std::ios::binary)
        << text;
    payload.pin = base::Sha256Hex(text);
    return payload;
}

// Each file opened, read and hashed in the pieces sourceFiles reads: into one reused buffer, or
// (keep) into a buffer of its own that is kept to the end, as sourceFiles keeps what it returns.
bool plainHash(const Payload &payload, bool keep)
{
    std::vector<std::string> kept;
    // The reused buffer is one piece long. With keep, each file instead gets a buffer of its
    // st_size, and all of them stay in kept until return, so peak memory is about the payload's
    // size.
    std::string reused(desktopinstall::kReadPiece, '\0');
    for (const std::string &path : payload.paths) {
        const std::string file = payload.root + "/" + path;
        base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st
        {
        };
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
            return false;
        std::string *buffer = &reused;
        if (keep) {
            kept.emplace_back(static_cast<std::size_t>(st.st_size), '\0');
            buffer = &kept.back();
        }
        base::Sha256Stream hash;
        std::size_t at = 0;
        for (;;) {
            const std::size_t offset = keep ? at : 0;
            // With keep, reading advances through the file's own buffer. Once that buffer is full,
            // room is 0 and the loop ends without a read, so a file that grew after fstat is read
            // only up to st_size. Without keep, offset stays 0 and each piece overwrites the last.
            const std::size_t room = std::min(buffer->size() - offset, desktopinstall::kReadPiece);
            const ssize_t n = room == 0 ? 0 : ::read(fd.get(), buffer->data() + offset, room);
            if (n < 0)
                return false;
            if (n == 0)
                break;
            hash.update(std::string_view(buffer->data() + offset, static_cast<std::size_t>(n)));
            at += static_cast<std::size_t>(n);
        }
        // A total other than st_size marks a short read or a file that shrank, and fails the run
        // like a read error.
        if (hash.finishHex().size() != 64 || at != static_cast<std::size_t>(st.st_size))
            return false;
    }
    return true;
}

double mbPerSecond(std::int64_t bytes, Clock::duration elapsed)
{
    // Rates are in decimal megabytes: 300 MiB (314572800 bytes) read in one second gives 314.6
    // MB/s.
    return double(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // For an even count this is the upper middle; here the count is kRounds, which is odd.
    return values[values.size() / 2];
}

} // namespace

int main()
{
    // mkdtemp replaces the XXXXXX in this array in place, so afterwards folder names the new
    // directory.
    char folder[] = "/tmp/halcyra-payload-bench-XXXXXX";
    if (!::mkdtemp(folder)) {
        std::fprintf(stderr, "payload_verify: cannot make a folder\n");
        return 1;
    }
    const Payload payload = writePayload(folder);
    std::vector<double> ours;
    std::vector<double> plain;
    std::vector<double> keeping;
    bool ok = true;
    // The three measurements alternate within each round, so a change in machine load meets all
    // three alike; a failed round still records its rates before the loop ends.
    for (int round = 0; ok && round < kRounds; ++round) {
        auto start = Clock::now();
        auto files = desktopinstall::sourceFiles(payload.root, payload.pin);
        ours.push_back(mbPerSecond(payload.total, Clock::now() - start));
        if (!files) {
            std::fprintf(stderr, "payload_verify: %s\n", files.error().describe().c_str());
            ok = false;
        }
        // Replacing the result ends what sourceFiles returned before the plain runs start, so the
        // bytes it kept do not add to their memory.
        files = base::Result<desktopinstall::PayloadFiles>();
        start = Clock::now();
        // ok && short-circuits, so after a failure plainHash is skipped, though its time is still
        // recorded.
        ok = ok && plainHash(payload, false);
        plain.push_back(mbPerSecond(payload.total, Clock::now() - start));
        start = Clock::now();
        ok = ok && plainHash(payload, true);
        keeping.push_back(mbPerSecond(payload.total, Clock::now() - start));
    }
    std::error_code ignored;
    // The error_code overload does not throw, so removal is attempted on success and failure
    // alike, and any error is ignored.
    fs::remove_all(folder, ignored);
    if (!ok)
        return 1;
    const double oursMedian = median(ours);
    const double plainMedian = median(plain);
    const double keepingMedian = median(keeping);
    std::printf("payload_verify: sourceFiles over %.0f MiB %.1f MB/s (median of %d)\n",
        double(payload.total) / double(kMiB), oursMedian, kRounds);
    std::printf("payload_verify: plain SHA-256 of the same files in the same pieces %.1f MB/s "
                "(median of %d)\n",
        plainMedian, kRounds);
    std::printf(
        "payload_verify: sourceFiles vs plain SHA-256 ratio %.2f\n", oursMedian / plainMedian);
    std::printf("payload_verify: the same, each file kept in memory as sourceFiles keeps it %.1f "
                "MB/s (median of %d)\n",
        keepingMedian, kRounds);
    std::printf("payload_verify: sourceFiles vs plain SHA-256 keeping the bytes ratio %.2f\n",
        oursMedian / keepingMedian);
    return 0;
}
