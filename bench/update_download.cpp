// Download throughput of the update manager: a 64 MiB release from the testbed over HTTPS,
// beside a plain GET of the same file with the same client, written to a file and hashed in the
// same 64 KiB pieces. Prints MB/s of both and their ratio (the download's overhead: catalog
// check, private folder, count checks, progress).

#include "internal/base/completion.h"
#include "internal/base/crypto.h"
#include "internal/base/unique_fd.h"
#include "internal/net/http_client.h"
#include "internal/updater/manager.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include "testbed_keys.h"

#include <QCoreApplication>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// 64 MiB is 67,108,864 bytes. The posted release declares this size, and mbPerSecond divides it by
// the elapsed time, so both runs are taken to move exactly this many bytes.
constexpr std::int64_t kSize = 64 * 1024 * 1024;
// Round 0 is not counted, which leaves 8 timings per side. The median at index size/2 is then
// index 4 of 8, the upper of the two middle values.
constexpr int kRounds = 9;

double mbPerSecond(Clock::duration elapsed)
{
    return double(kSize) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// GET, then every piece written to a file and hashed, as a download does without its checks.
QCoro::Task<bool> plainGet(net::HttpClient &client, const std::string &url, const std::string &file)
{
    // Opened write-only, created or truncated, mode 0600, close-on-exec. If the open fails, the
    // GET still runs in full, so the time covers the same transfer and only the result turns
    // false.
    base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::Sha256Stream hash;
    // Every later check is and-ed into ok, so one failure anywhere makes the coroutine return
    // false.
    bool ok = fd.valid();
    // Set by onEnd. If the stream has already ended by the time openStream returns, the wait below
    // is skipped.
    bool done = false;
    base::Completion completion;
    net::HttpRequest request;
    request.url = QUrl(QString::fromStdString(url));
    request.timeout = std::chrono::minutes(5);
    net::HttpStreamHandlers handlers;
    // Each arriving chunk is cut into 64 KiB pieces, and each piece is written and then hashed.
    // For example, a 150 KiB chunk gives pieces of 64, 64 and 22 KiB.
    handlers.onData = [&](QByteArrayView chunk) {
        std::string_view rest(chunk.data(), std::size_t(chunk.size()));
        while (!rest.empty()) {
            const std::string_view piece = rest.substr(0, 64 * 1024);
            rest.remove_prefix(piece.size());
            // Through the && short-circuit, no write is tried once ok is false, but hashing still
            // goes on for every piece.
            ok = ok && ::write(fd.get(), piece.data(), piece.size()) == ssize_t(piece.size());
            hash.update(piece);
        }
    };
    // Folds the stream's final status into ok and wakes the coroutine waiting on completion.
    handlers.onEnd = [&](base::Status end) {
        ok = ok && bool(end);
        done = true;
        completion.finish();
    };
    // The returned stream object stays in a local for the rest of the coroutine instead of being
    // dropped at once.
    auto stream = client.openStream(std::move(request), std::move(handlers));
    if (!done)
        co_await completion.wait();
    // The sync to disk and the finished digest (64 hex characters for SHA-256) both fall inside
    // the time runPlain measures.
    ok = ok && ::fsync(fd.get()) == 0 && hash.finishHex().size() == 64;
    co_return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Both the testbed's server data and the manager's updates directory live under this temporary
    // folder.
    testsupport::TempFolder folder("halcyra-bench-");
    testsupport::TestbedServer server(folder.sub("server"));
    testsupport::TestbedOptions options;
    options.https = true;
    options.persist = false;
    if (!server.start(options)) {
        std::fprintf(stderr, "update_download: cannot start the testbed server\n");
        return 1;
    }
    // A single linux-amd64 release, build 63, whose size is kSize.
    server.post("releases",
        {{"platform", "linux-amd64"},
            {"releases",
                base::json::Value::array(
                    {{{"version", "0.4.4"}, {"build", 63}, {"size", kSize}}})}});

    net::HttpClient client;
    // The testbed serves HTTPS, so the client must trust its test CA. Without it nothing can be
    // measured, and the program exits 1 with no message.
    if (!client.setRootCertificatesFile(QStringLiteral(HALCYRA_TEST_CA_FILE)))
        return 1;
    updater::Manager manager;
    manager.Origin = server.origin();
    // Build 62 is below the posted build 63, so Download has a newer release to fetch.
    manager.CurrentBuild = 62;
    manager.Directory = folder.sub("updates");
    manager.HTTP = &client;

    // Times one Download with an empty progress callback. The updates directory is then removed
    // whether or not it succeeded, so every round starts from nothing. On failure the error is
    // printed and nullopt is returned.
    const auto runDownload = [&]() -> std::optional<Clock::duration> {
        const auto t0 = Clock::now();
        auto downloaded = QCoro::waitFor(manager.Download({}, [](std::int64_t, std::int64_t) {}));
        const auto elapsed = Clock::now() - t0;
        std::filesystem::remove_all(manager.Directory);
        if (!downloaded) {
            std::fprintf(stderr, "update_download: %s\n", downloaded.error().describe().c_str());
            return std::nullopt;
        }
        return elapsed;
    };
    // Times a GET of the release file into folder/plain and then deletes that file. On failure it
    // prints a message and returns nullopt.
    const auto runPlain = [&]() -> std::optional<Clock::duration> {
        const auto t0 = Clock::now();
        const bool got = QCoro::waitFor(plainGet(client,
            server.origin() + "/downloads/Tovrin-Linux-amd64.deb", folder.path() + "/plain"));
        const auto elapsed = Clock::now() - t0;
        std::filesystem::remove(folder.path() + "/plain");
        if (!got) {
            std::fprintf(stderr, "update_download: plain GET failed\n");
            return std::nullopt;
        }
        return elapsed;
    };

    std::vector<double> ours, plain;
    for (int round = 0; round < kRounds; ++round) {
        // Which goes first alternates, so neither always meets a warmer machine.
        std::optional<Clock::duration> oursElapsed, plainElapsed;
        if (round % 2) {
            plainElapsed = runPlain();
            oursElapsed = runDownload();
        } else {
            oursElapsed = runDownload();
            plainElapsed = runPlain();
        }
        // Any failed run ends the whole benchmark with exit 1, with no partial figures.
        if (!oursElapsed || !plainElapsed)
            return 1;
        // The first round warms the server's cache of the release; it is not counted.
        if (round == 0)
            continue;
        ours.push_back(mbPerSecond(*oursElapsed));
        plain.push_back(mbPerSecond(*plainElapsed));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(plain.begin(), plain.end());
    const double oursMedian = ours[ours.size() / 2];
    const double plainMedian = plain[plain.size() / 2];
    std::printf("update_download: Download of 64 MiB over HTTPS %.1f MB/s (median of %zu)\n",
        oursMedian, ours.size());
    std::printf("update_download: plain GET, write and hash %.1f MB/s (median of %zu)\n",
        plainMedian, plain.size());
    // A ratio below 1 means Download was slower than the plain GET. For example, 80 against 100
    // MB/s prints 0.80.
    std::printf("update_download: Download vs plain GET ratio %.2f\n", oursMedian / plainMedian);
    return 0;
}
