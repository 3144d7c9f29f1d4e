// The file window's speed against references.
//
// Transfers: 256 MiB downloaded and uploaded by a real FilesWindow's copy command (its Download
// and Upload) over the whole chain (the real core, the testbed server and a portable host), beside
// a raw framed relay over the same hops as the session window's reference (pipe, pipe, loopback
// TCP, pipe, and the same back), whose far end answers each request with a frame of the real
// answer's size. Both send requests of the real size, one in flight, 32768 bytes of file each; the
// window is paced by its session (below the host's 500 requests a second) and the relay is held to
// 500 a second, so both share the ceiling of 500 x 32768 B/s. Prints MB/s (10^6 bytes) of both, the
// unpaced relay's and the ceiling, and the ratio window / paced relay per direction (goal at
// least 0.5).
//
// Local ZIP: CreateLocalZip of a mixed tree (compressible text, incompressible binaries, many
// small files, nested folders) beside `zip -1 -r -q` of the same tree, both at deflate level 1.
// The ratio is zip's time over ours (higher is better; goal at least 0.9). Each side runs three
// times; the best run counts, so a busy machine hurts both alike.

#include "bench/window_session.h"
#include "desktop/files/files_window.h"
#include "desktop/files/local_zip.h"
#include "desktop/files/transfers.h"
#include "desktop/shell/desktop_preferences.h"
#include "internal/base/base64.h"
#include "internal/base/io.h"
#include "internal/base/native_frame.h"
#include "tests/support/child_process.h"

#include <QApplication>
#include <QProcess>

#include <deque>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void writeFile(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// About 64 MiB: text that compresses well, random bytes that do not, and many small files.
std::uint64_t makeTree(const fs::path &root)
{
    std::mt19937_64 random(42);
    const char *words[] = {"file ", "window ", "transfer ", "chunk ", "remote ", "local ",
        "archive ", "folder ", "\n", "0123 ", "zażółć "};
    std::uint64_t total = 0;
    for (int i = 0; i < 160; ++i) {
        std::string text;
        while (text.size() < 200 * 1024)
            text += words[random() % std::size(words)];
        writeFile(
            root / ("text" + std::to_string(i % 8)) / ("t" + std::to_string(i) + ".txt"), text);
        total += text.size();
    }
    for (int i = 0; i < 24; ++i) {
        std::string bytes(1 << 20, '\0');
        for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
            const std::uint64_t r = random();
            std::memcpy(bytes.data() + j, &r, 8);
        }
        writeFile(root / "bin" / ("b" + std::to_string(i) + ".dat"), bytes);
        total += bytes.size();
    }
    for (int i = 0; i < 2000; ++i) {
        const std::string small(random() % 2048, static_cast<char>('a' + i % 26));
        writeFile(root / "small" / std::to_string(i % 20) / ("s" + std::to_string(i)), small);
        total += small.size();
    }
    return total;
}

template<class Run>
double bestMs(Run run)
{
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (!run())
            return -1;
        best = std::min(
            best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

int zipHalf(const fs::path &work)
{
    const fs::path tree = work / "tree";
    const std::uint64_t bytes = makeTree(tree);
    const fs::path ours = work / "ours.zip";
    const fs::path theirs = work / "theirs.zip";
    const double oursMs = bestMs([&] {
        fs::remove(ours);
        auto made = desktop::files::CreateLocalZip(QString::fromStdString(work.string()),
            {QStringLiteral("tree")}, QString::fromStdString(ours.string()));
        if (!made)
            std::fprintf(stderr, "CreateLocalZip failed: %s\n", made.error().Message().c_str());
        return bool(made);
    });
    const double zipMs = bestMs([&] {
        fs::remove(theirs);
        QProcess zip;
        zip.setWorkingDirectory(QString::fromStdString(work.string()));
        zip.start(QStringLiteral("zip"),
            {QStringLiteral("-1"), QStringLiteral("-r"), QStringLiteral("-q"),
                QStringLiteral("theirs.zip"), QStringLiteral("tree")});
        return zip.waitForFinished(600000) && zip.exitCode() == 0;
    });
    if (oursMs <= 0 || zipMs <= 0) {
        std::fprintf(stderr, "a run failed (is zip installed?)\n");
        return 1;
    }
    std::printf("tree: %.1f MiB in %zu bytes of archive (ours), %zu (zip)\n",
        static_cast<double>(bytes) / (1 << 20), static_cast<std::size_t>(fs::file_size(ours)),
        static_cast<std::size_t>(fs::file_size(theirs)));
    std::printf("CreateLocalZip: %.1f ms\n", oursMs);
    std::printf("zip -1 -r -q: %.1f ms\n", zipMs);
    std::printf("local zip (zip's time / ours): ratio %.3f\n", zipMs / oursMs);
    return 0;
}

// --- Transfers.

constexpr std::size_t kChunk = 32768;
constexpr std::uint64_t kTransferBytes = 256ull << 20;
constexpr int kHostLimit = 500; // requests a second per session

double megabytesPerSecond(std::uint64_t bytes, Clock::duration took)
{
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

// The sizes of a chunk's request and answer on the wire, as the file protocol writes them.
struct FrameSizes
{
    std::size_t request;
    std::size_t answer;
};

FrameSizes frameSizes(bool download)
{
    using Value = base::json::Value;
    const std::string data = base::Base64Encode(std::string(kChunk, 'x'));
    const Value read {
        {"offset", 268402688}, {"protocol", "zr-files-v1"}, {"id", 8300}, {"op", "read"}};
    const Value readAnswer {
        {"protocol", "zr-files-v1"}, {"id", 8300}, {"ok", true}, {"data", data}};
    const Value write {{"offset", 268402688}, {"data", data}, {"protocol", "zr-files-v1"},
        {"id", 8300}, {"op", "write"}};
    const Value writeAnswer {{"protocol", "zr-files-v1"}, {"id", 8300}, {"ok", true}};
    // Inside the session window's skillBridgeSend / skillBridgeResponse envelope.
    const auto wrapped = [](const Value &v) {
        return base::json::Encode(
            Value {{"connection", "client_000000000001"}, {"command", "native"},
                {"message", {{"type", "skillBridgeSend"}, {"data", base::json::Encode(v)}}}});
    };
    return download ? FrameSizes {wrapped(read).size(), wrapped(readAnswer).size()}
                    : FrameSizes {wrapped(write).size(), wrapped(writeAnswer).size()};
}

// At most limit sends in any second (none when limit is 0): the host's window.
class Pacing
{
public:
    explicit Pacing(int limit)
        : m_limit(limit)
    { }
    void turn()
    {
        if (m_limit == 0)
            return;
        if (static_cast<int>(m_sent.size()) >= m_limit) {
            std::this_thread::sleep_until(m_sent.front() + std::chrono::seconds(1));
            m_sent.pop_front();
        }
        m_sent.push_back(Clock::now());
    }

private:
    int m_limit;
    std::deque<Clock::time_point> m_sent;
};

// The relay chain both ways; requests go in at the near end and answers come out of the back.
double relayMBps(const fs::path &work, bool download, int limit)
{
    const std::string relay = BENCH_RELAY_PATH;
    const FrameSizes sizes = frameSizes(download);
    const auto portOf = [](const fs::path &file) {
        std::string port;
        const bool named = testsupport::Eventually(
            [&] {
                std::ifstream in(file);
                return static_cast<bool>(std::getline(in, port)) && !port.empty();
            },
            std::chrono::seconds(10));
        if (!named)
            bench::die("a receiving relay named no port");
        return port;
    };
    const fs::path backPort = work / "back.port";
    const fs::path farPort = work / "far.port";
    fs::remove(backPort);
    fs::remove(farPort);
    testsupport::ChildProcess back, far, near;
    if (!back.start(
            "/bin/sh", {"-c", "\"$0\" receive \"$1\" | \"$0\" pipe", relay, backPort.string()}))
        bench::die("cannot start the relays");
    const std::string returnPort = portOf(backPort);
    if (!far.start("/bin/sh",
            {"-c",
                "\"$0\" receive \"$1\" | \"$0\" answer \"$2\" | \"$0\" pipe | \"$0\" send "
                "\"$3\"",
                relay, farPort.string(), std::to_string(sizes.answer - 4), returnPort}))
        bench::die("cannot start the relays");
    const std::string requestPort = portOf(farPort);
    if (!near.start("/bin/sh", {"-c", "\"$0\" pipe | \"$0\" send \"$1\"", relay, requestPort}))
        bench::die("cannot start the relays");
    base::FdWriter writer(near.stdinFd());
    base::FdReader reader(back.stdoutFd());
    const std::string request(sizes.request - 4, 'r');
    Pacing pacing(limit);
    const std::uint64_t requests = kTransferBytes / kChunk;
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < requests; ++i) {
        pacing.turn();
        if (!base::WriteNativeText(writer, request))
            bench::die("the relays stopped");
        if (!base::ReadNativeBody(reader))
            bench::die("an answer never came through the relays");
    }
    const auto took = Clock::now() - start;
    near.closeStdin();
    (void)near.wait();
    (void)far.wait();
    (void)back.wait();
    return megabytesPerSecond(kTransferBytes, took);
}

void writeBig(const fs::path &path, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t done = 0; done < kTransferBytes; done += block.size()) {
        for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
            const std::uint64_t r = random();
            std::memcpy(block.data() + j, &r, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

struct WindowFigures
{
    double download = 0;
    double upload = 0;
};

// The window's own Download and Upload on a session to the host, its file session ready.
WindowFigures windowMBps(const fs::path &work)
{
    const fs::path local = work / "local";
    fs::create_directories(local);
    desktop::DesktopPreferences::Current().LocalDirectory = local.string();
    writeBig(local / "bench-up.bin", 2);
    bench::Session session;
    writeBig(fs::path(session.host().home()) / "bench-down.bin", 1);
    desktop::files::FilesWindow files(&session.window());
    session.window().FileWindow = &files;
    if (!QCoro::waitFor(files.EnsureReadyAsync()) || !QCoro::waitFor(files.RefreshRemote())
        || !files.RefreshLocal())
        bench::die("the file window did not open its file session");
    const auto listed = [](const std::vector<desktop::files::Entry> &entries, const char *name) {
        return std::any_of(entries.begin(), entries.end(),
            [&](const desktop::files::Entry &entry) { return entry.Name == QLatin1String(name); });
    };
    if (!listed(files.RemoteEntries(), "bench-down.bin")
        || !listed(files.LocalEntries(), "bench-up.bin"))
        bench::die("the panes do not list the files to copy");
    // The window's copy command (F5) on the one selected file: Download or Upload through the
    // window's own side of the transfers, then the refresh of both panes that ends every copy.
    const auto copy = [&](bool remote, const char *name) {
        const Clock::time_point start = Clock::now();
        auto done = QCoro::waitFor(files.CopySelectedAsync(remote, {QString::fromLatin1(name)}));
        if (!done)
            bench::die(std::string(remote ? "Download: " : "Upload: ") + done.error().Message());
        return megabytesPerSecond(kTransferBytes, Clock::now() - start);
    };
    WindowFigures figures;
    figures.download = copy(true, "bench-down.bin");
    figures.upload = copy(false, "bench-up.bin");
    if (fs::file_size(local / "bench-down.bin") != kTransferBytes
        || fs::file_size(fs::path(session.host().home()) / "bench-up.bin") != kTransferBytes)
        bench::die("a copy is incomplete");
    session.window().FileWindow = nullptr;
    return figures;
}

int transferHalf(const fs::path &work)
{
    try {
        const WindowFigures window = windowMBps(work);
        const double ceiling = kHostLimit * static_cast<double>(kChunk) / 1e6;
        for (const bool download : {true, false}) {
            const double paced = relayMBps(work, download, kHostLimit);
            const double unpaced = relayMBps(work, download, 0);
            const double ours = download ? window.download : window.upload;
            std::printf("%s 256 MiB: FilesWindow %.2f MB/s, framed relay at 500/s %.2f MB/s, "
                        "unpaced relay %.2f MB/s, ceiling %.2f MB/s; ratio %.3f\n",
                download ? "download" : "upload", ours, paced, unpaced, ceiling, ours / paced);
            std::fflush(stdout);
        }
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "file_window: %s\n", failure.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bench::WindowBenchApp app(argc, argv);
    std::string pattern = (fs::temp_directory_path() / "file-window-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    int result = transferHalf(work);
    if (const int zip = zipHalf(work); zip != 0)
        result = zip;
    std::error_code ec;
    fs::remove_all(work, ec);
    return result;
}
