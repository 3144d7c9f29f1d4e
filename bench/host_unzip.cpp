// The host's unzip beside Info-ZIP's: an archive of 10,000 files of 1 KiB each (in 100 folders)
// unpacked by a file session's "unzip" request, which ends with everything on the disk, against
// `unzip -q` into a folder followed by `sync -f` on that folder, which is the reference's way to
// the same guarantee. Both sides run three times, alternating; the best run counts, so a busy
// machine hurts both alike. Before each run the previous output is removed and the file system
// flushed, outside the clock, so that no run pays for another's leftovers. The ratio is the
// reference's time over ours (higher is better; goal at least 0.8).
//
// The work folder is made under $TMPDIR (or /tmp): on a memory file system there is nothing to
// flush and the figures say little.

#include "bench/file_session_host.h"
#include "tests/support/child_process.h"

#include <QStandardPaths>

#include <minizip/zip.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileSize = 1024;
constexpr int kRuns = 3;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "host_unzip: %s\n", what.c_str());
    std::exit(1);
}

// Text of 1 KiB per file, different in each, that deflates about as much as prose does.
std::uint64_t makeArchive(const fs::path &path)
{
    static const char *const words[] = {"file ", "session ", "archive ", "folder ", "entry ",
        "remote ", "host ", "unpack ", "\n", "0123 ", "zażółć "};
    std::mt19937_64 random(42);
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        die("cannot create " + path.string());
    std::uint64_t bytes = 0;
    char name[32];
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int file = 0; file < kFilesPerFolder; ++file) {
            std::string text;
            while (text.size() < kFileSize)
                text += words[random() % std::size(words)];
            text.resize(kFileSize);
            std::snprintf(
                name, sizeof name, "d%02d/f%04d.txt", folder, folder * kFilesPerFolder + file);
            zip_fileinfo info {};
            info.tmz_date.tm_year = 2024;
            info.tmz_date.tm_mday = 1;
            info.external_fa = static_cast<uLong>(0100644) << 16;
            if (zipOpenNewFileInZip4_64(zip, name, &info, nullptr, 0, nullptr, 0, nullptr,
                    Z_DEFLATED, 6, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                    (3u << 8) | 20u, 1u << 11, 0)
                    != ZIP_OK
                || zipWriteInFileInZip(zip, text.data(), static_cast<unsigned>(text.size()))
                    != ZIP_OK
                || zipCloseFileInZip(zip) != ZIP_OK)
                die("cannot write " + path.string());
            bytes += text.size();
        }
    }
    if (zipClose(zip, nullptr) != ZIP_OK)
        die("cannot finish " + path.string());
    return bytes;
}

// Leaves nothing of an earlier run waiting to be written when the next run starts.
void flush(const fs::path &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0)
        die("cannot flush " + folder.string());
    ::close(fd);
}

bool run(const std::string &program, const std::vector<std::string> &args)
{
    testsupport::ChildProcess child;
    if (!child.start(program, args))
        return false;
    const auto status = child.wait(std::chrono::minutes(5));
    if (status != 0)
        std::fprintf(stderr, "%s: %s\n", program.c_str(), child.stderrText().c_str());
    return status == 0;
}

std::string program(const char *name)
{
    const std::string path
        = QStandardPaths::findExecutable(QString::fromLatin1(name)).toStdString();
    if (path.empty())
        die(std::string(name) + " is not installed (scripts/install-deps installs it)");
    return path;
}

bool inMemory(const fs::path &folder)
{
    struct statfs info
    {
    };
    return ::statfs(folder.c_str(), &info) == 0
        && (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC);
}

std::string list(const std::vector<double> &ms)
{
    std::string out;
    for (double m : ms)
        out += (out.empty() ? "" : ", ") + std::to_string(static_cast<long>(m + 0.5));
    return out;
}

} // namespace

int main()
{
    std::string pattern = (fs::temp_directory_path() / "host-unzip-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        die("cannot make a work folder");
    const fs::path work = pattern;
    const std::string unzipPath = program("unzip");
    const std::string syncPath = program("sync");

    bench::FileSessionHost host(work.string());

    const std::uint64_t bytes = makeArchive(work / "tree.zip");
    flush(work);

    std::vector<double> ours;
    std::vector<double> theirs;
    const fs::path oursOut = work / "ours";
    const fs::path theirsOut = work / "theirs";
    for (int i = 0; i < kRuns; ++i) {
        fs::remove_all(oursOut);
        flush(work);
        sessionfiles::Request request;
        request.protocol = std::string(sessionfiles::kProtocol);
        request.id = i + 1;
        request.op = "unzip";
        request.path = "tree.zip";
        request.target = "ours";
        auto start = Clock::now();
        const sessionfiles::Response answer = host.session->Handle(request);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!answer.ok)
            die("unzip request failed: " + answer.error);

        fs::remove_all(theirsOut);
        flush(work);
        start = Clock::now();
        if (!run(unzipPath, {"-q", (work / "tree.zip").string(), "-d", theirsOut.string()})
            || !run(syncPath, {"-f", theirsOut.string()}))
            die("unzip -q or sync -f failed");
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const auto count = [](const fs::path &folder) {
        return std::count_if(fs::recursive_directory_iterator(folder), {},
            [](const fs::directory_entry &e) { return e.is_regular_file(); });
    };
    if (count(oursOut) != kFolders * kFilesPerFolder
        || count(theirsOut) != kFolders * kFilesPerFolder)
        die("an unpacked tree is incomplete");

    const double bestOurs = *std::min_element(ours.begin(), ours.end());
    const double bestTheirs = *std::min_element(theirs.begin(), theirs.end());
    std::printf("archive: %d entries of %zu bytes (%.1f MiB)%s\n", kFolders * kFilesPerFolder,
        kFileSize, static_cast<double>(bytes) / (1 << 20),
        inMemory(work) ? " on a memory file system: nothing to flush" : "");
    std::printf("unzip request: best %.1f ms (runs %s ms)\n", bestOurs, list(ours).c_str());
    std::printf(
        "unzip -q + sync -f: best %.1f ms (runs %s ms)\n", bestTheirs, list(theirs).c_str());
    std::printf("host unzip (unzip -q + sync -f time / ours): ratio %.3f\n", bestTheirs / bestOurs);

    host.session.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
