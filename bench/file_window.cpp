// The file window's speed against references run in the same process.
//
// Local ZIP: CreateLocalZip of a mixed tree (compressible text, incompressible binaries, many
// small files, nested folders) beside `zip -1 -r -q` of the same tree, both at deflate level 1.
// The ratio is zip's time over ours (higher is better; goal at least 0.9). Each side runs three
// times; the best run counts, so a busy machine hurts both alike.

#include "desktop/files/local_zip.h"

#include <QCoreApplication>
#include <QProcess>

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::string pattern = (fs::temp_directory_path() / "file-window-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const int result = zipHalf(work);
    std::error_code ec;
    fs::remove_all(work, ec);
    return result;
}
