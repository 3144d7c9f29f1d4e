// Start-up of HalcyraRemote against the testbed server beside a bare Qt Widgets program
// (bare_window: a 1100x760 QMainWindow with a label), started alternately in one run on one
// display (a private Xvfb, else the offscreen platform). Each reports the first paint of its
// window through HALCYRA_TEST_FIRST_PAINT (testing builds).
//
// Figures: the median time from spawn to first paint; after the last pair, each program's VmRSS
// and Pss after 5 s idle, and those of HalcyraRemote's core. Two ratio lines, bare / ours: the
// start time and the resident memory.
//
// Usage: app_start [--runs=N]   (N pairs, 7 by default)

#include "internal/platform/x11_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "app_start: %s\n", why.c_str());
    std::exit(1);
}

std::int64_t monotonicNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits until the file is written and closed in its folder; false after the limit.
bool waitForFile(const std::string &folder, const std::string &name, std::chrono::seconds limit)
{
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE) < 0)
        die("cannot watch " + folder);
    const auto end = std::chrono::steady_clock::now() + limit;
    bool found = false;
    while (!found) {
        std::ifstream in(folder + "/" + name);
        std::string line;
        if (std::getline(in, line) && !line.empty()) {
            found = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        pollfd p {watch, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) > 0) {
            char buffer[4096];
            while (::read(watch, buffer, sizeof buffer) > 0) { }
        }
    }
    ::close(watch);
    return found;
}

std::int64_t readNs(const std::string &path)
{
    std::ifstream in(path);
    std::int64_t ns = 0;
    in >> ns;
    return ns;
}

// A field of /proc/<pid>/status or smaps_rollup, in KiB; 0 when absent.
long procKiB(pid_t pid, const char *file, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return 0;
}

std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> out;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            out.push_back(pid_t(std::stol(name)));
    }
    return out;
}

std::string commOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

struct Memory
{
    long rss = 0;
    long pss = 0;
};

Memory memoryOf(pid_t pid)
{
    return {procKiB(pid, "status", "VmRSS"), procKiB(pid, "smaps_rollup", "Pss")};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

class Bench
{
public:
    explicit Bench(int runs)
        : m_runs(runs)
    {
        if (platform::PrivateXServer::available())
            m_display = std::make_unique<platform::PrivateXServer>("1280x1024x24");
        if (m_display && !m_display->up())
            m_display.reset();
        if (!m_server.start())
            die("the testbed server did not start");
    }

    void run()
    {
        std::vector<double> ours, bare;
        Memory oursMemory, coreMemory, bareMemory;
        for (int i = 0; i < m_runs; ++i) {
            const bool last = i + 1 == m_runs;
            // Alternate which goes first, so that neither always finds the caches warmer.
            if (i % 2 == 0) {
                ours.push_back(start(true, last, &oursMemory, &coreMemory));
                bare.push_back(start(false, last, &bareMemory, nullptr));
            } else {
                bare.push_back(start(false, last, &bareMemory, nullptr));
                ours.push_back(start(true, last, &oursMemory, &coreMemory));
            }
        }
        const double oursMs = median(ours);
        const double bareMs = median(bare);
        std::printf("display: %s\n", m_display ? m_display->display().c_str() : "offscreen");
        std::printf("spawn to first paint, median of %d: HalcyraRemote %.1f ms, bare %.1f ms\n",
            m_runs, oursMs, bareMs);
        std::printf("after 5 s idle: HalcyraRemote VmRSS %ld KiB Pss %ld KiB; its core VmRSS %ld "
                    "KiB Pss %ld KiB; bare VmRSS %ld KiB Pss %ld KiB\n",
            oursMemory.rss, oursMemory.pss, coreMemory.rss, coreMemory.pss, bareMemory.rss,
            bareMemory.pss);
        std::printf("ratio %.3f\n", oursMs > 0 ? bareMs / oursMs : 0.0);
        std::printf("ratio %.3f\n",
            oursMemory.rss > 0 ? double(bareMemory.rss) / double(oursMemory.rss) : 0.0);
    }

private:
    // One start: milliseconds from spawn to the first paint. With measure, waits 5 s idle and
    // takes the program's memory (and its core's) before ending it.
    double start(bool ours, bool measure, Memory *memory, Memory *core)
    {
        const std::string root = m_folder.sub("run" + std::to_string(m_next++));
        std::map<std::string, std::string> env = testsupport::PrivateEnvironment(root);
        env["HALCYRA_TEST_SESSION"] = "7";
        env["HALCYRA_TEST_FIRST_PAINT"] = root + "/painted";
        if (m_display) {
            env["DISPLAY"] = m_display->display();
            env["QT_QPA_PLATFORM"] = "xcb";
        } else {
            env["QT_QPA_PLATFORM"] = "offscreen";
        }
        testsupport::ChildProcess process;
        const std::string program = ours ? testsupport::ProgramPath("HalcyraRemote")
                                         : std::string(BENCH_BARE_WINDOW_PATH);
        std::vector<std::string> args;
        if (ours)
            args = {"--server", m_server.origin()};
        const std::int64_t spawned = monotonicNs();
        if (!process.start(program, args, env))
            die("cannot start " + program);
        if (!waitForFile(root, "painted", 60s))
            die(program + " never painted: " + process.stderrText());
        const double ms = double(readNs(root + "/painted") - spawned) / 1e6;
        if (measure) {
            ::sleep(5);
            *memory = memoryOf(process.pid());
            if (core) {
                for (pid_t child : childrenOf(process.pid())) {
                    if (commOf(child) == "halcyra-core")
                        *core = memoryOf(child);
                }
            }
        }
        ::kill(process.pid(), SIGTERM);
        if (!process.wait(20s))
            die(program + " did not end");
        return ms;
    }

    int m_runs;
    int m_next = 0;
    std::unique_ptr<platform::PrivateXServer> m_display;
    testsupport::TempFolder m_folder;
    testsupport::TestbedServer m_server {m_folder.sub("server")};
};

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    int runs = 7;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            runs = std::max(1, std::atoi(argv[i] + 7));
    }
    Bench(runs).run();
    return 0;
}
