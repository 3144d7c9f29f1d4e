// Throughput of the host's file session, request by request as a controller drives it (request
// encoded, decoded strictly, handled, answered, the answer decoded; the disk included), beside a
// cat-style loop over the same file that applies Base64 both ways to each 32 KiB chunk; and the
// time to list a folder of 100,000 entries page by page, beside one readdir + fstatat pass over
// it (the work a listing must do: every entry's kind, size and time), printed beside a bare
// readdir pass.

#include "bench/file_session_host.h"
#include "internal/base/base64.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sessionfiles::Request;
using sessionfiles::Response;

// 256 MiB is an exact multiple of kChunk, so every session or raw loop makes 268435456 / 32768 =
// 8192 full-chunk steps and never a short last chunk.
constexpr std::int64_t kFileSize = 256ll << 20;
constexpr std::size_t kChunk = 32768;
constexpr int kFolderEntries = 100000;

// mkdtemp replaces the trailing XXXXXX in place inside the string's buffer, so the returned path
// is the unique folder it created; any failure aborts before a benchmark starts.
fs::path makeBase()
{
    std::string pattern = (fs::temp_directory_path() / "file-session-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// base is declared before host because members are built in declaration order, and host needs
// base's path as its home.
struct Fixture
{
    fs::path base = makeBase();
    bench::FileSessionHost host {base.string()};
    std::int64_t id = 0;

    // The session is ended before its home folder is removed. The error_code overload of
    // remove_all keeps a failed cleanup from throwing out of a destructor.
    ~Fixture()
    {
        host.session.reset();
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    // Ids start at 1 and rise by one for each request across all benchmarks, since every benchmark
    // shares the one fixture.
    Request request(const char *op)
    {
        Request r;
        r.protocol = std::string(sessionfiles::kProtocol);
        r.id = ++id;
        r.op = op;
        return r;
    }

    // The whole way of one request and its answer.
    Response wire(const Request &r)
    {
        // The request passes through its own encoder and the strict decoder before the session
        // sees it, and the answer is encoded and decoded again. A decode failure or an answer with
        // ok false aborts, so no timed run can finish on a failed request.
        auto decoded = sessionfiles::Decode(sessionfiles::EncodeRequest(r));
        if (!decoded)
            std::abort();
        auto answer = sessionfiles::DecodeResponse(
            sessionfiles::EncodeResponse(host.session->Handle(*decoded)));
        if (!answer || !answer->ok)
            std::abort();
        return *answer;
    }
};

// The function-local static is built on first use, shared by every benchmark, and destroyed at
// exit after main's summary.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

// xorshift32 (shifts 13, 17, 5) fills 32 KiB once, keeping the low byte of the state each step.
// Every call returns the same bytes, so session and raw runs move identical data.
const std::string &chunk()
{
    static const std::string data = [] {
        std::string out(kChunk, '\0');
        std::uint32_t x = 2463534242u;
        for (char &c : out) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return out;
    }();
    return data;
}

// Mean seconds per run, keyed by measure's key and read by main after all benchmarks. A benchmark
// filtered out never writes its key.
std::map<std::string, double> g_seconds;

// Only fn's own time is summed. For example, runs of 1.2, 1.0 and 1.1 s store 1.1 s, and with
// bytesPerRun of 256 MiB the library reports 3 × 256 MiB processed.
template<class Fn>
void measure(benchmark::State &state, const std::string &key, std::int64_t bytesPerRun, Fn &&fn)
{
    double total = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        fn();
        total += std::chrono::duration<double>(Clock::now() - start).count();
        ++runs;
    }
    g_seconds[key] = total / static_cast<double>(runs);
    state.SetBytesProcessed(bytesPerRun * runs);
}

void writeSession(benchmark::State &state)
{
    Fixture &f = fixture();
    measure(state, "write-session", kFileSize, [&] {
        // The previous run's big.bin is removed, so each run's begin, which names the file and its
        // total size, starts with no such file on disk.
        fs::remove(f.base / "big.bin");
        Request begin = f.request("begin");
        begin.path = "big.bin";
        begin.size = kFileSize;
        f.wire(begin);
        // 8192 write requests at offsets 0, 32768, 65536, and so on. They are followed by the
        // finish request, whose time counts too.
        for (std::int64_t off = 0; off < kFileSize; off += kChunk) {
            Request w = f.request("write");
            w.offset = off;
            w.data = chunk();
            f.wire(w);
        }
        f.wire(f.request("finish"));
    });
}

void writeRaw(benchmark::State &state)
{
    Fixture &f = fixture();
    measure(state, "write-raw", kFileSize, [&] {
        const std::string path = (f.base / "raw.bin").string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (std::int64_t off = 0; off < kFileSize; off += kChunk) {
            // The Base64 round trip stands in for encoding and decoding the data field. A failed
            // decode or a short write aborts the run.
            auto bytes = base::Base64Decode(base::Base64Encode(chunk()));
            if (!bytes || ::write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(kChunk))
                std::abort();
        }
        ::fsync(fd);
        ::close(fd);
    });
}

// A big.bin of exactly kFileSize bytes is reused, such as the one writeSession leaves. Otherwise
// the file is written with plain write calls outside any timing.
void ensureBigFile()
{
    const fs::path path = fixture().base / "big.bin";
    if (fs::exists(path) && fs::file_size(path) == static_cast<std::uintmax_t>(kFileSize))
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (std::int64_t off = 0; off < kFileSize; off += kChunk) {
        if (::write(fd, chunk().data(), kChunk) != static_cast<ssize_t>(kChunk))
            std::abort();
    }
    ::close(fd);
}

void readSession(benchmark::State &state)
{
    Fixture &f = fixture();
    ensureBigFile();
    measure(state, "read-session", kFileSize, [&] {
        Request open = f.request("read-open");
        open.path = "big.bin";
        // One read-open, then 8192 reads by offset, then read-close, all inside each timed run.
        f.wire(open);
        for (std::int64_t off = 0; off < kFileSize; off += kChunk) {
            Request r = f.request("read");
            r.offset = off;
            const Response got = f.wire(r);
            // DoNotOptimize keeps the decoded answer data counted as used.
            benchmark::DoNotOptimize(got.data.data());
        }
        f.wire(f.request("read-close"));
    });
}

void readRaw(benchmark::State &state)
{
    Fixture &f = fixture();
    ensureBigFile();
    const std::string path = (f.base / "big.bin").string();
    measure(state, "read-raw", kFileSize, [&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string buffer(kChunk, '\0');
        // The reads are sequential, so off only counts chunks. A short read aborts.
        for (std::int64_t off = 0; off < kFileSize; off += kChunk) {
            if (::read(fd, buffer.data(), kChunk) != static_cast<ssize_t>(kChunk))
                std::abort();
            auto bytes = base::Base64Decode(base::Base64Encode(buffer));
            benchmark::DoNotOptimize(bytes->data());
        }
        ::close(fd);
    });
}

// The folder is built once per process. If it already exists, it is assumed to be complete.
void makeFolder()
{
    Fixture &f = fixture();
    const fs::path folder = f.base / "many";
    if (fs::exists(folder))
        return;
    fs::create_directories(folder);
    // An O_PATH handle is enough as the base for openat and avoids rebuilding the full path for
    // each file.
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    char name[32];
    for (int i = 0; i < kFolderEntries; ++i) {
        // Names run from entry-000000.txt to entry-099999.txt, 16 characters plus the terminator,
        // well within the 32-byte buffer. The files stay empty.
        std::snprintf(name, sizeof name, "entry-%06d.txt", i);
        const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            std::abort();
        ::close(fd);
    }
    ::close(dir);
}

void listSession(benchmark::State &state)
{
    makeFolder();
    Fixture &f = fixture();
    std::int64_t pages = 0;
    std::int64_t entries = 0;
    measure(state, "list-session", 0, [&] {
        pages = 0;
        entries = 0;
        // Each page's next becomes the following request's offset for as long as the answer says
        // truncated.
        std::int64_t offset = 0;
        while (true) {
            Request r = f.request("list");
            r.path = "many";
            r.offset = offset;
            const Response page = f.wire(r);
            ++pages;
            entries += static_cast<std::int64_t>(page.entries.size());
            if (!page.truncated)
                break;
            offset = page.next;
        }
    });
    // pages and entries are reset at the start of each run, so they hold the last run's counts.
    // That run must have seen every entry.
    if (entries != kFolderEntries)
        std::abort();
    state.counters["pages"] = static_cast<double>(pages);
}

void listReaddir(benchmark::State &state)
{
    makeFolder();
    const std::string folder = (fixture().base / "many").string();
    // bytesPerRun is 0, so the listings report time only.
    measure(state, "list-readdir", 0, [&] {
        DIR *dir = ::opendir(folder.c_str());
        std::int64_t n = 0;
        while (const dirent *e = ::readdir(dir))
            n += e->d_name[0] != '.';
        ::closedir(dir);
        if (n != kFolderEntries)
            std::abort();
    });
}

// The listing's necessary work: one pass that reads each entry and stats it beside its folder.
void listReaddirStat(benchmark::State &state)
{
    makeFolder();
    const std::string folder = (fixture().base / "many").string();
    measure(state, "list-readdir-stat", 0, [&] {
        DIR *dir = ::opendir(folder.c_str());
        std::int64_t n = 0;
        struct stat st
        {
        };
        while (const dirent *e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            // AT_SYMLINK_NOFOLLOW stats each entry itself, and the name is resolved against the
            // open directory's descriptor rather than a built path.
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                std::abort();
            // Only regular files are counted, so the total matches kFolderEntries only when every
            // entry is a regular file.
            n += S_ISREG(st.st_mode);
        }
        ::closedir(dir);
        if (n != kFolderEntries)
            std::abort();
    });
}

} // namespace

int main(int argc, char **argv)
{
    // Iteration counts are fixed. Registration comes before Initialize so the command-line filter
    // applies to these benchmarks.
    benchmark::RegisterBenchmark("file_session/write_256MiB_session", writeSession)->Iterations(3);
    benchmark::RegisterBenchmark("file_session/write_256MiB_raw_base64", writeRaw)->Iterations(3);
    benchmark::RegisterBenchmark("file_session/read_256MiB_session", readSession)->Iterations(3);
    benchmark::RegisterBenchmark("file_session/read_256MiB_raw_base64", readRaw)->Iterations(3);
    benchmark::RegisterBenchmark("file_session/list_100000_session_pages", listSession)
        ->Iterations(2);
    benchmark::RegisterBenchmark("file_session/list_100000_readdir", listReaddir)->Iterations(5);
    benchmark::RegisterBenchmark("file_session/list_100000_readdir_fstatat", listReaddirStat)
        ->Iterations(5);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // mb is 268.435456 MB in units of 10^6 bytes. For example, a 0.5 s run prints 537 MB/s.
    const double mb = static_cast<double>(kFileSize) / 1e6;
    auto throughput = [&](const char *what, const char *ours, const char *reference) {
        const double a = g_seconds[ours];
        const double b = g_seconds[reference];
        if (a <= 0 || b <= 0)
            return; // filtered out on the command line
        std::printf(
            "%s 256 MiB: session %.0f MB/s; raw with Base64 %.0f MB/s\n", what, mb / a, mb / b);
        // The ratio is the reference's time over the session's time. For example, raw 0.4 s
        // against session 0.5 s prints 0.800, and values above 1 mean the session was faster.
        std::printf("%s vs %s: ratio %.3f\n", ours, reference, b / a);
    };
    throughput("write", "write-session", "write-raw");
    throughput("read", "read-session", "read-raw");
    // operator[] yields 0 for a key no benchmark stored, which skips the listing summary when any
    // of the three was filtered out.
    const double list = g_seconds["list-session"];
    const double readdir = g_seconds["list-readdir"];
    const double readdirStat = g_seconds["list-readdir-stat"];
    if (list > 0 && readdir > 0 && readdirStat > 0) {
        std::printf("list %d entries: session pages %.1f ms; readdir + fstatat %.1f ms; bare "
                    "readdir %.1f ms\n",
            kFolderEntries, list * 1e3, readdirStat * 1e3, readdir * 1e3);
        std::printf("list-session vs list-readdir-stat: ratio %.3f\n", readdirStat / list);
        std::printf("list-session vs list-readdir (bare): ratio %.3f\n", readdir / list);
    }
    return 0;
}
