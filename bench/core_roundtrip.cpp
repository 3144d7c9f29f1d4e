// Requests per second and median round-trip latency of halcyra-core over its pipes, for an
// inline command (disconnect of an unknown connection), a worker command that succeeds
// (contacts, signed out) and a worker command that fails over and over (an unknown command
// name: each failure is recorded in the diagnostic queue), each beside a raw framed echo over
// the same kind of pipe. The core keeps its files in a fresh folder of its own.

#include "internal/base/native_frame.h"
#include "tests/support/child_process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

namespace {

using base::json::Value;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 16; // pipelined requests in flight; the core's queue holds 16

struct Peer
{
    std::unique_ptr<testsupport::ChildProcess> process;
    std::int64_t nextId = 1;

    static Peer core(const std::string &home)
    {
        Peer p;
        p.process = std::make_unique<testsupport::ChildProcess>();
        p.process->start(testsupport::ProgramPath("halcyra-core"),
            {"--server", "http://127.0.0.1:9"},
            {{"HALCYRA_TEST_IDENTITY", "user"}, {"HOME", home}, {"XDG_DATA_HOME", home + "/data"},
                {"XDG_CONFIG_HOME", home + "/config"}});
        base::FdReader r(p.process->stdoutFd());
        (void)base::ReadNative(r); // ready
        return p;
    }
    static Peer echo()
    {
        Peer p;
        p.process = std::make_unique<testsupport::ChildProcess>();
        p.process->start(BENCH_ECHO_PATH, {});
        return p;
    }

    std::string request(const char *command)
    {
        Value v = {{"id", nextId++}, {"command", command}};
        if (std::string_view(command) == "disconnect")
            v["connection"] = "client_000000000000";
        return base::json::Encode(v);
    }

    void roundTrips(const char *command, int count)
    {
        base::FdWriter w(process->stdinFd());
        base::FdReader r(process->stdoutFd());
        for (int i = 0; i < count; ++i)
            (void)base::WriteNativeText(w, request(command));
        for (int i = 0; i < count; ++i)
            (void)base::ReadNativeBody(r);
    }
};

struct Figures
{
    double rps = 0;
    double p50us = 0;
};
std::map<std::string, Figures> g_figures;

void measure(benchmark::State &state, Peer &peer, const char *command, const std::string &key)
{
    std::vector<double> latencies;
    std::int64_t requests = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        // One sequential round trip for the latency, then a pipelined batch for throughput.
        const auto t0 = Clock::now();
        peer.roundTrips(command, 1);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        peer.roundTrips(command, kBatch);
        requests += 1 + kBatch;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
    Figures f {requests / seconds, latencies[latencies.size() / 2]};
    g_figures[key] = f;
    state.counters["req_per_s"] = f.rps;
    state.counters["p50_us"] = f.p50us;
}

} // namespace

int main(int argc, char **argv)
{
    std::string home = (std::filesystem::temp_directory_path() / "core-roundtrip-XXXXXX").string();
    if (!::mkdtemp(home.data()))
        return 1;
    Peer core = Peer::core(home);
    Peer echo = Peer::echo();
    benchmark::RegisterBenchmark("core/inline_disconnect",
        [&](benchmark::State &s) { measure(s, core, "disconnect", "core-inline"); })
        ->MinTime(1.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("core/worker_contacts",
        [&](benchmark::State &s) { measure(s, core, "contacts", "core-worker"); })
        ->MinTime(1.0)
        ->UseRealTime();
    // Thousands of the same failure in a row: the first is a new diagnostic event, the rest
    // repeats of it.
    benchmark::RegisterBenchmark("core/worker_failing_repeat",
        [&](benchmark::State &s) { measure(s, core, "bench-unknown", "core-worker-failing"); })
        ->MinTime(1.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("reference/framed_echo",
        [&](benchmark::State &s) { measure(s, echo, "disconnect", "echo"); })
        ->MinTime(1.0)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Figures ref = g_figures["echo"];
    for (const char *key : {"core-inline", "core-worker", "core-worker-failing"}) {
        const Figures f = g_figures[key];
        std::printf("%s: %.0f req/s, median %.1f us; framed echo: %.0f req/s, median %.1f us\n",
            key, f.rps, f.p50us, ref.rps, ref.p50us);
        std::printf("%s throughput vs echo: ratio %.3f\n", key, f.rps / ref.rps);
        std::printf("%s latency vs echo (inverted): ratio %.3f\n", key, ref.p50us / f.p50us);
    }
    core.process.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
