// Frames per second of reading a video frame from the engine's shared-memory section and
// converting it to BGRA (NativeFrames::Read: open, map, check, convert, check again), beside a
// bare libyuv conversion of the same planes into a ready buffer, for 1920x1080 and 3840x2160.
// The ratio is ours over libyuv's: higher is better.

#include "desktop/shell/native_frames.h"
#include "internal/platform/shared_memory.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// The processor time of this thread: on a shared machine the wall clock also counts the time
// other programs held the processor.
std::chrono::nanoseconds threadTime()
{
    timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

struct Section
{
    std::string name;
    platform::WritableSection memory;
    int width = 0;
    int height = 0;
    // The reader's picture buffer, kept between runs as a session keeps its pool.
    std::vector<std::uint8_t> pool;
};

void put(unsigned char *at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A BT.709 frame with padded rows, as a decoder leaves them.
Section &section(int width, int height)
{
    static std::map<int, Section> sections;
    auto it = sections.find(width);
    if (it != sections.end())
        return it->second;
    const std::uint32_t ys = width + 64, cs = width / 2 + 32;
    const std::size_t size = std::size_t(ys) * height + std::size_t(height / 2) * cs * 2;
    Section s;
    s.name = "bk_vid_bench_" + std::to_string(::getpid()) + "_" + std::to_string(width);
    auto memory = platform::WritableSection::Create(s.name, 64 + size);
    if (!memory) {
        std::fprintf(stderr, "cannot create section: %s\n", memory.error().describe().c_str());
        std::exit(1);
    }
    s.memory = std::move(*memory);
    s.width = width;
    s.height = height;
    unsigned char *h = s.memory.data();
    std::memset(h, 0, 64);
    put(h, desktop::NativeFrames::kMagic);
    put(h + 4, 1);
    put(h + 8, width);
    put(h + 12, height);
    put(h + 16, 3);
    put(h + 20, 1);
    put(h + 32, static_cast<std::uint32_t>(size));
    put(h + 36, ys);
    put(h + 40, cs);
    put(h + 44, cs);
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < size; ++i)
        h[64 + i] = static_cast<unsigned char>(16 + rng() % 220);
    return sections.emplace(width, std::move(s)).first->second;
}

struct Rates
{
    double ours = 0; // frames per second
    double reference = 0;
};
std::map<int, Rates> g_rates; // by width

// Our read and libyuv's conversion take turns, frame by frame, so that a change in the load of
// the machine weighs on both alike.
void readBesideLibyuv(benchmark::State &state, int width, int height)
{
    Section &s = section(width, height);
    auto read = [&] {
        auto frame = desktop::NativeFrames::Read(s.name, &s.pool);
        if (!frame || !frame->Consistent)
            return false;
        s.pool = std::move(frame->Bgra); // the caller's buffer pool
        return true;
    };
    const unsigned char *h = s.memory.data();
    const int ys = width + 64, cs = width / 2 + 32;
    const unsigned char *y = h + 64;
    const unsigned char *u = y + std::size_t(ys) * height;
    const unsigned char *v = u + std::size_t(cs) * (height / 2);
    std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
    auto reference = [&] {
        libyuv::I420ToARGBMatrix(
            y, ys, u, cs, v, cs, out.data(), width * 4, &libyuv::kYuvH709Constants, width, height);
    };
    // The first read maps the section and allocates the picture; a session pays that once, and
    // a run of one slow frame would otherwise be taken as the measure.
    if (!read()) {
        state.SkipWithError("read failed");
        return;
    }
    reference();

    std::int64_t frames = 0;
    std::chrono::nanoseconds ours {}, theirs {};
    for (auto _ : state) {
        const auto start = threadTime();
        if (!read()) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(s.pool.data());
        const auto middle = threadTime();
        reference();
        benchmark::DoNotOptimize(out.data());
        const auto end = threadTime();
        ours += middle - start;
        theirs += end - middle;
        ++frames;
    }
    const double oursSeconds = std::chrono::duration<double>(ours).count(),
                 theirSeconds = std::chrono::duration<double>(theirs).count();
    if (oursSeconds <= 0 || theirSeconds <= 0)
        return;
    const Rates rates {double(frames) / oursSeconds, double(frames) / theirSeconds};
    state.counters["fps"] = rates.ours;
    state.counters["libyuv_fps"] = rates.reference;
    g_rates[width] = rates;
}

} // namespace

int main(int argc, char **argv)
{
    for (auto [w, h] : {std::pair {1920, 1080}, std::pair {3840, 2160}}) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        benchmark::RegisterBenchmark(("video_frames/read_convert_" + size).c_str(),
            [w = w, h = h](benchmark::State &s) { readBesideLibyuv(s, w, h); })
            ->MinTime(1.0);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (auto [w, h] : {std::pair {1920, 1080}, std::pair {3840, 2160}}) {
        const auto found = g_rates.find(w);
        if (found == g_rates.end())
            continue; // filtered out on the command line
        const Rates &r = found->second;
        std::printf("%dx%d read+convert: %.1f frames/s; bare libyuv: %.1f frames/s\n", w, h, r.ours,
            r.reference);
        std::printf("video_frames %dx%d read+convert vs bare libyuv: ratio %.3f\n", w, h,
            r.ours / r.reference);
    }
    return 0;
}
