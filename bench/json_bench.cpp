// Throughput of the JSON codec on a file-transfer frame (an object holding a 32 KiB Base64
// chunk), against nlohmann-json in the same run: our Encode against dump(), our Parse (simdjson
// into the untyped tree) against parse(), and the frame path proper (Document + RecordReader)
// against parse().

#include "internal/base/json.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace {

using base::json::Value;
using Clock = std::chrono::steady_clock;

// Random Base64 symbols from a fixed seed, so every run encodes and parses the same bytes; rng() &
// 63 keeps each index within the 64 symbols, and no '=' padding is added.
std::string base64Chunk(std::size_t encodedSize)
{
    static constexpr char kAlphabet[]
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(7);
    std::string out(encodedSize, 'A');
    for (char &c : out)
        c = kAlphabet[rng() & 63];
    return out;
}

// Built once on first use, so the encode iterations time only encoding; offset is seq times the
// chunk size, 117 × 32768 = 3833856.
const Value &frame()
{
    static const Value v = {
        {"type", "file-chunk"},
        {"transfer", "tr_4f1c9a0b7d2e"},
        {"seq", 117.0},
        {"offset", 3833856.0},
        {"last", false},
        {"data", base64Chunk(32 * 1024)},
    };
    return v;
}

// Encoded once, so the parse benchmarks time parsing only and all three read the same text.
const std::string &frameText()
{
    static const std::string text = base::json::Encode(frame());
    return text;
}

std::map<std::string, double> g_bytesPerSecond;

// Runs fn once per iteration and sums the bytes it reports. It stores bytes per second of wall
// time under key, for the comparison main prints, and also passes the byte count to the framework
// for its own rate.
template<class Fn>
void measure(benchmark::State &state, const std::string &key, Fn &&fn)
{
    std::int64_t bytes = 0;
    const auto start = Clock::now();
    for (auto _ : state)
        bytes += fn();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    g_bytesPerSecond[key] = static_cast<double>(bytes) / seconds;
    state.SetBytesProcessed(bytes);
}

void encodeOurs(benchmark::State &state)
{
    measure(state, "encode-ours", [] {
        std::string out = base::json::Encode(frame());
        benchmark::DoNotOptimize(out.data());
        return static_cast<std::int64_t>(out.size());
    });
}

void encodeReference(benchmark::State &state)
{
    measure(state, "encode-nlohmann", [] {
        std::string out = frame().dump();
        benchmark::DoNotOptimize(out.data());
        return static_cast<std::int64_t>(out.size());
    });
}

void parseOurs(benchmark::State &state)
{
    const std::string &text = frameText();
    measure(state, "parse-ours", [&] {
        // A failed parse aborts the run, so no rate is reported for text that did not parse; the
        // rate counts input bytes, as the reference does.
        auto v = base::json::Parse(text);
        if (!v)
            std::abort();
        benchmark::DoNotOptimize(&*v);
        return static_cast<std::int64_t>(text.size());
    });
}

void parseDocument(benchmark::State &state)
{
    const std::string &text = frameText();
    // Declared outside the lambda, so every iteration reuses the same Document, while the reader
    // and its bound variables are made anew each time and their cost is in the figure.
    base::json::Document doc; // one per connection, as the transfer code keeps it
    measure(state, "parse-document", [&] {
        std::string type, transfer, data;
        double seq = 0, offset = 0;
        bool last = false;
        base::json::RecordReader r;
        r.strict()
            .field("type", type)
            .field("transfer", transfer)
            .field("seq", seq)
            .field("offset", offset)
            .field("last", last)
            .field("data", data);
        // A failure in either the parse or the bind aborts, so the figure always covers a complete
        // bind of all six fields.
        if (!doc.parse(text, 64 * 1024) || !r.read(doc.root()))
            std::abort();
        benchmark::DoNotOptimize(data.data());
        return static_cast<std::int64_t>(text.size());
    });
}

void parseReference(benchmark::State &state)
{
    const std::string &text = frameText();
    measure(state, "parse-nlohmann", [&] {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(&v);
        return static_cast<std::int64_t>(text.size());
    });
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("json/encode_frame_ours", encodeOurs)->MinTime(0.5);
    benchmark::RegisterBenchmark("json/encode_frame_nlohmann_dump", encodeReference)->MinTime(0.5);
    benchmark::RegisterBenchmark("json/parse_frame_ours", parseOurs)->MinTime(0.5);
    benchmark::RegisterBenchmark("json/parse_frame_document_bind", parseDocument)->MinTime(0.5);
    benchmark::RegisterBenchmark("json/parse_frame_nlohmann", parseReference)->MinTime(0.5);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const std::size_t size = frameText().size();
    auto report = [&](const char *what, const char *ours, const char *reference) {
        const double a = g_bytesPerSecond[ours];
        const double b = g_bytesPerSecond[reference];
        // A benchmark the filter left out never ran measure, so operator[] inserts and reads 0 for
        // its key, and the pair is skipped.
        if (a <= 0 || b <= 0)
            return; // filtered out on the command line
        // size / a * 1e6 is microseconds per frame: at a = 1e9 bytes per second, a 33000-byte
        // frame takes 33 us.
        std::printf("%s (%zu-byte frame): %.0f MB/s (%.2f us); %s: %.0f MB/s (%.2f us)\n", what,
            size, a / 1e6, size / a * 1e6, reference, b / 1e6, size / b * 1e6);
        // A ratio above 1 means ours moved more bytes per second than the reference.
        std::printf("%s vs %s: ratio %.3f\n", ours, reference, a / b);
    };
    report("encode", "encode-ours", "encode-nlohmann");
    report("parse", "parse-ours", "parse-nlohmann");
    report("parse and bind", "parse-document", "parse-nlohmann");
    return 0;
}
