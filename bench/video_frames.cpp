// Frames per second of reading a video frame from the engine's shared-memory section and
// converting it to BGRA (NativeFrames::Read: open, map, check, convert, check again), beside a
// bare libyuv conversion of the same planes into a ready buffer, for 1920x1080 and 3840x2160.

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
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

std::map<std::string, double> g_framesPerSecond;

template<class Fn>
void measure(benchmark::State &state, const std::string &key, Fn &&fn)
{
    std::int64_t frames = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        fn();
        ++frames;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["fps"]
        = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    if (seconds > 0)
        g_framesPerSecond[key] = static_cast<double>(frames) / seconds;
}

void readConvert(benchmark::State &state, int width, int height)
{
    Section &s = section(width, height);
    auto read = [&] {
        auto frame = desktop::NativeFrames::Read(s.name, &s.pool);
        if (!frame || !frame->Consistent)
            return false;
        s.pool = std::move(frame->Bgra); // the caller's buffer pool
        return true;
    };
    // The first read maps the section and allocates the picture; a session pays that once, and
    // a run of one slow frame would otherwise be taken as the measure.
    if (!read()) {
        state.SkipWithError("read failed");
        return;
    }
    measure(state, "ours-" + std::to_string(width), [&] {
        if (!read()) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(s.pool.data());
    });
}

void bareLibyuv(benchmark::State &state, int width, int height)
{
    Section &s = section(width, height);
    const unsigned char *h = s.memory.data();
    const int ys = width + 64, cs = width / 2 + 32;
    const unsigned char *y = h + 64;
    const unsigned char *u = y + std::size_t(ys) * height;
    const unsigned char *v = u + std::size_t(cs) * (height / 2);
    std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
    measure(state, "libyuv-" + std::to_string(width), [&] {
        libyuv::I420ToARGBMatrix(
            y, ys, u, cs, v, cs, out.data(), width * 4, &libyuv::kYuvH709Constants, width, height);
        benchmark::DoNotOptimize(out.data());
    });
}

} // namespace

int main(int argc, char **argv)
{
    for (auto [w, h] : {std::pair {1920, 1080}, std::pair {3840, 2160}}) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        benchmark::RegisterBenchmark(("video_frames/read_convert_" + size).c_str(),
            [w = w, h = h](benchmark::State &s) { readConvert(s, w, h); })
            ->MinTime(0.5);
        benchmark::RegisterBenchmark(("video_frames/bare_libyuv_" + size).c_str(),
            [w = w, h = h](benchmark::State &s) { bareLibyuv(s, w, h); })
            ->MinTime(0.5);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (auto [w, h] : {std::pair {1920, 1080}, std::pair {3840, 2160}}) {
        const double ours = g_framesPerSecond["ours-" + std::to_string(w)];
        const double reference = g_framesPerSecond["libyuv-" + std::to_string(w)];
        if (ours <= 0 || reference <= 0)
            continue; // filtered out on the command line
        std::printf("%dx%d read+convert: %.1f frames/s; bare libyuv: %.1f frames/s\n", w, h, ours,
            reference);
        std::printf(
            "video_frames %dx%d read+convert vs bare libyuv: ratio %.3f\n", w, h, ours / reference);
    }
    return 0;
}
