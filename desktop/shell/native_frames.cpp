#include "desktop/shell/native_frames.h"

#include "internal/platform/shared_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace desktop {
namespace {

std::uint32_t u32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
        | std::uint32_t(p[3]) << 24;
}

Failure invalidData(std::string message = {})
{
    return Failure(FailureKind::InvalidData, std::move(message)).At("NativeFrames.Read");
}

std::string upperHex(std::uint32_t v)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X", v);
    return buffer;
}

bool isBareChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The colour matrices in 8-bit fixed point. A channel is (298·C + k·D + 128) >> 8 clamped to
// 0..255, with C = Y − 16 (0 below), D = U − 128 and E = V − 128, and green takes both chroma
// terms. The library converters use other precisions and clamp otherwise, and differ by up to
// some thirty levels on saturated colours and below black, so the frames convert here.
struct Matrix
{
    int kB, kGU, kGV, kR;
};
constexpr Matrix kBt601 {516, 100, 208, 409};
constexpr Matrix kBt709 {541, 55, 136, 459};

std::uint8_t clampByte(int v)
{
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// Pixels [from, width) of one row.
void convertRowScalar(const Matrix &m, const std::uint8_t *y, const std::uint8_t *u,
    const std::uint8_t *v, std::uint8_t *out, int from, int width)
{
    for (int x = from; x < width; ++x) {
        const int c = 298 * std::max(y[x] - 16, 0) + 128;
        const int d = u[x / 2] - 128, e = v[x / 2] - 128;
        std::uint8_t *p = out + std::size_t(x) * 4;
        p[0] = clampByte((c + m.kB * d) >> 8);
        p[1] = clampByte((c - m.kGU * d - m.kGV * e) >> 8);
        p[2] = clampByte((c + m.kR * e) >> 8);
        p[3] = 255;
    }
}

// SSE2 is part of every x86-64 processor; AVX2 is checked for at run time.
#ifdef __x86_64__
#define NATIVE_FRAMES_VECTORS 1

// The vector rows work in 16-bit lanes, where neither 298·C nor k·D fits. With 298 = 256 + 42
// and each chroma coefficient k = 256·q + r (q the nearest quotient, so r is small):
//   (298·C + kD·D + kE·E + 128) >> 8 == C + qD·D + qE·E + ((42·C + rD·D + rE·E + 128) >> 8)
// exactly, since the multiple of 256 moved out of the shift does not change its floor, and
// every term stays within a signed 16-bit lane.
struct Split
{
    int highD, highE, lowD, lowE;
};

constexpr int nearestQuotient(int k)
{
    return (k >= 0 ? k + 128 : k - 127) / 256;
}

constexpr Split split(int kD, int kE)
{
    const int qD = nearestQuotient(kD), qE = nearestQuotient(kE);
    return {qD, qE, kD - 256 * qD, kE - 256 * qE};
}

constexpr bool fitsLanes(Split s)
{
    auto magnitude = [](int v) { return v < 0 ? -v : v; };
    return 42 * 239 + 128 * (magnitude(s.lowD) + magnitude(s.lowE)) + 128 <= 32767
        && 239 + 128 * (magnitude(s.highD) + magnitude(s.highE)) <= 32767;
}

// Blue, green and red of a matrix.
template<Matrix M>
constexpr Split kBlue = split(M.kB, 0);
template<Matrix M>
constexpr Split kGreen = split(-M.kGU, -M.kGV);
template<Matrix M>
constexpr Split kRed = split(0, M.kR);

static_assert(fitsLanes(kBlue<kBt601>) && fitsLanes(kGreen<kBt601>) && fitsLanes(kRed<kBt601>));
static_assert(fitsLanes(kBlue<kBt709>) && fitsLanes(kGreen<kBt709>) && fitsLanes(kRed<kBt709>));

// Both vector rows hold the even pixels of a block in one register and the odd ones in
// another, 16-bit lane i of each being pixels 2i and 2i+1, so that lane i of the chroma terms
// lines up with both and needs no widening to pixels. A channel packs to bytes as the 8 (16)
// even values, then the 8 (16) odd ones, per 128-bit lane; the final unpacks interleave them.

// The arithmetic of both, on vectors of 16-bit lanes (8 or 16 of them), written once: it
// compiles to the instructions of the function it is inlined into. Being always inlined, it
// returns no vector through a call, so the compiler's warning about the calling convention of
// 256-bit vectors outside AVX functions (given at the end of the file) does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// v·K. The compiler would turn a multiplication by a known constant into a chain of shifts and
// adds, several instructions where one multiplication does; the empty asm hides the value.
template<int K, class Lanes>
[[gnu::always_inline]] inline Lanes multiply(const Lanes &v)
{
    if constexpr (K == 0) {
        return Lanes {};
    } else if constexpr (K == 1 || K == -1 || K == 2) {
        return v * K;
    } else {
        Lanes k = Lanes {} + K;
        __asm__("" : "+x"(k));
        return v * k;
    }
}

// A channel of the even and the odd pixels of a block before clamping: c holds C and c42 holds
// 42·C, d and e the chroma under them.
template<Split S, class Lanes>
[[gnu::always_inline]] inline void channel(const Lanes &evenC, const Lanes &oddC,
    const Lanes &evenC42, const Lanes &oddC42, const Lanes &d, const Lanes &e, Lanes &even,
    Lanes &odd)
{
    const Lanes high = multiply<S.highD>(d) + multiply<S.highE>(e);
    const Lanes low = multiply<S.lowD>(d) + multiply<S.lowE>(e) + 128;
    even = evenC + high + ((evenC42 + low) >> 8);
    odd = oddC + high + ((oddC42 + low) >> 8);
}

// A channel of one block as bytes: the even pixels' values, then the odd ones'.
template<Split S>
[[gnu::always_inline]] inline __m128i channelSse2(
    __v8hi evenC, __v8hi oddC, __v8hi evenC42, __v8hi oddC42, __v8hi d, __v8hi e)
{
    __v8hi even, odd;
    channel<S>(evenC, oddC, evenC42, oddC42, d, e, even, odd);
    return _mm_packus_epi16(__m128i(even), __m128i(odd));
}

// Converts the leading pixels of a row in blocks of 16; returns how many.
template<Matrix M>
int convertRowSse2(const std::uint8_t *y, const std::uint8_t *u, const std::uint8_t *v,
    std::uint8_t *out, int width)
{
    const __m128i zero = _mm_setzero_si128(), alpha = _mm_set1_epi8(-1);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __v8hi d = __v8hi(_mm_unpacklo_epi8(
                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + x / 2)), zero))
            - 128;
        const __v8hi e = __v8hi(_mm_unpacklo_epi8(
                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + x / 2)), zero))
            - 128;
        const __m128i luma = _mm_subs_epu8(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + x)), _mm_set1_epi8(16));
        const __v8hi even = __v8hi(_mm_and_si128(luma, _mm_set1_epi16(0xFF))),
                     odd = __v8hi(_mm_srli_epi16(luma, 8));
        const __v8hi even42 = multiply<42>(even), odd42 = multiply<42>(odd);
        const __m128i b = channelSse2<kBlue<M>>(even, odd, even42, odd42, d, e);
        const __m128i g = channelSse2<kGreen<M>>(even, odd, even42, odd42, d, e);
        const __m128i r = channelSse2<kRed<M>>(even, odd, even42, odd42, d, e);
        const __m128i bgEven = _mm_unpacklo_epi8(b, g), bgOdd = _mm_unpackhi_epi8(b, g);
        const __m128i raEven = _mm_unpacklo_epi8(r, alpha), raOdd = _mm_unpackhi_epi8(r, alpha);
        // Pixels 0, 2, 4, 6; 8 to 14; 1 to 7; 9 to 15.
        const __m128i even0 = _mm_unpacklo_epi16(bgEven, raEven),
                      even1 = _mm_unpackhi_epi16(bgEven, raEven);
        const __m128i odd0 = _mm_unpacklo_epi16(bgOdd, raOdd),
                      odd1 = _mm_unpackhi_epi16(bgOdd, raOdd);
        auto *o = reinterpret_cast<__m128i *>(out + std::size_t(x) * 4);
        _mm_storeu_si128(o, _mm_unpacklo_epi32(even0, odd0));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(even0, odd0));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi32(even1, odd1));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi32(even1, odd1));
    }
    return x;
}

// The same in 256-bit registers, 32 pixels a block; the unpacks work within each 128-bit
// lane, so the low lane ends with pixels 0-15 and the high one with 16-31, and the stores put
// the quarters in order.
template<Split S>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i channelAvx2(
    __v16hi evenC, __v16hi oddC, __v16hi evenC42, __v16hi oddC42, __v16hi d, __v16hi e)
{
    __v16hi even, odd;
    channel<S>(evenC, oddC, evenC42, oddC42, d, e, even, odd);
    return _mm256_packus_epi16(__m256i(even), __m256i(odd));
}

template<Matrix M>
[[gnu::target("avx2")]] int convertRowAvx2(const std::uint8_t *y, const std::uint8_t *u,
    const std::uint8_t *v, std::uint8_t *out, int width)
{
    const __m256i alpha = _mm256_set1_epi8(-1);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __v16hi d = __v16hi(_mm256_cvtepu8_epi16(
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x / 2))))
            - 128;
        const __v16hi e = __v16hi(_mm256_cvtepu8_epi16(
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + x / 2))))
            - 128;
        const __m256i luma = _mm256_subs_epu8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + x)), _mm256_set1_epi8(16));
        const __v16hi even = __v16hi(_mm256_and_si256(luma, _mm256_set1_epi16(0xFF))),
                      odd = __v16hi(_mm256_srli_epi16(luma, 8));
        const __v16hi even42 = multiply<42>(even), odd42 = multiply<42>(odd);
        const __m256i b = channelAvx2<kBlue<M>>(even, odd, even42, odd42, d, e);
        const __m256i g = channelAvx2<kGreen<M>>(even, odd, even42, odd42, d, e);
        const __m256i r = channelAvx2<kRed<M>>(even, odd, even42, odd42, d, e);
        const __m256i bgEven = _mm256_unpacklo_epi8(b, g), bgOdd = _mm256_unpackhi_epi8(b, g);
        const __m256i raEven = _mm256_unpacklo_epi8(r, alpha),
                      raOdd = _mm256_unpackhi_epi8(r, alpha);
        const __m256i even0 = _mm256_unpacklo_epi16(bgEven, raEven),
                      even1 = _mm256_unpackhi_epi16(bgEven, raEven);
        const __m256i odd0 = _mm256_unpacklo_epi16(bgOdd, raOdd),
                      odd1 = _mm256_unpackhi_epi16(bgOdd, raOdd);
        // Pixels 0-3|16-19, 4-7|20-23, 8-11|24-27 and 12-15|28-31.
        const __m256i q0 = _mm256_unpacklo_epi32(even0, odd0),
                      q1 = _mm256_unpackhi_epi32(even0, odd0);
        const __m256i q2 = _mm256_unpacklo_epi32(even1, odd1),
                      q3 = _mm256_unpackhi_epi32(even1, odd1);
        auto *o = reinterpret_cast<__m256i *>(out + std::size_t(x) * 4);
        _mm256_storeu_si256(o, _mm256_permute2x128_si256(q0, q1, 0x20));
        _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(q2, q3, 0x20));
        _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(q0, q1, 0x31));
        _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(q2, q3, 0x31));
    }
    return x;
}

bool hasAvx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

// Converts the leading pixels of a row that it can in vectors; returns how many.
using VectorRow = int (*)(const std::uint8_t *y, const std::uint8_t *u, const std::uint8_t *v,
    std::uint8_t *out, int width);

template<Matrix M>
VectorRow vectorRow(NativeFrames::Instructions instructions)
{
#ifdef NATIVE_FRAMES_VECTORS
    if (instructions == NativeFrames::Instructions::Best && hasAvx2())
        return &convertRowAvx2<M>;
    if (instructions != NativeFrames::Instructions::Scalar)
        return &convertRowSse2<M>;
#endif
    (void)instructions;
    return nullptr;
}

// The planes convert straight from the section: the header check afterwards rejects the frame
// if the writer touched it meanwhile, exactly as it would have rejected a copy.
void convert(const NativeFrames::Layout &l, const std::uint8_t *data, std::uint8_t *out,
    NativeFrames::Instructions instructions = NativeFrames::Instructions::Best)
{
    const std::uint8_t *yPlane = data;
    const std::uint8_t *uPlane = yPlane + std::size_t(l.Y) * std::size_t(l.Height);
    const std::uint8_t *vPlane = uPlane + std::size_t(l.Height / 2) * std::size_t(l.U);
    const Matrix &matrix = l.Format == 4 ? kBt601 : kBt709;
    const VectorRow vectors
        = l.Format == 4 ? vectorRow<kBt601>(instructions) : vectorRow<kBt709>(instructions);
    for (int row = 0; row < l.Height; ++row) {
        const std::uint8_t *y = yPlane + std::size_t(row) * std::size_t(l.Y);
        const std::uint8_t *u = uPlane + std::size_t(row / 2) * std::size_t(l.U);
        const std::uint8_t *v = vPlane + std::size_t(row / 2) * std::size_t(l.V);
        std::uint8_t *o = out + std::size_t(row) * std::size_t(l.Width) * 4;
        const int done = vectors ? vectors(y, u, v, o, l.Width) : 0;
        convertRowScalar(matrix, y, u, v, o, done, l.Width);
    }
}

// Whether every byte the conversion reads lies in the data; a layout from Validate always
// does, one made elsewhere (an odd size) may not.
bool planesFit(const NativeFrames::Layout &l, std::size_t size)
{
    if (l.Width <= 0 || l.Height <= 0 || l.Y < l.Width || l.U < (l.Width + 1) / 2
        || l.V < (l.Width + 1) / 2)
        return false;
    const std::uint64_t chromaRows = std::uint64_t(l.Height + 1) / 2,
                        chromaWidth = std::uint64_t(l.Width + 1) / 2;
    const std::uint64_t u = std::uint64_t(l.Y) * std::uint64_t(l.Height);
    const std::uint64_t v = u + std::uint64_t(l.Height / 2) * std::uint64_t(l.U);
    return u + (chromaRows - 1) * std::uint64_t(l.U) + chromaWidth <= size
        && v + (chromaRows - 1) * std::uint64_t(l.V) + chromaWidth <= size;
}

// The views of the sections being read. A session reads one section frame after frame, and
// mapping it anew each time would cost more than the conversion.
platform::SharedSectionCache &sections()
{
    static platform::SharedSectionCache cache(8);
    return cache;
}

} // namespace

bool NativeFrames::IsValidName(std::string_view name)
{
    if (name.empty() || name.size() > 180)
        return false;
    std::string_view bare = name;
    if (bare.substr(0, 6) == "Local\\") {
        bare.remove_prefix(6);
        while (!bare.empty() && bare.front() == '\\')
            bare.remove_prefix(1);
    } else {
        while (!bare.empty() && bare.front() == '/')
            bare.remove_prefix(1);
    }
    if (bare.substr(0, 13) != "brisko_video_" && bare.substr(0, 7) != "bk_vid_")
        return false;
    for (char c : bare) {
        if (!isBareChar(c))
            return false;
    }
    return true;
}

Outcome<NativeFrames::Layout> NativeFrames::Validate(
    std::span<const std::uint8_t> header, std::uint64_t capacity)
{
    if (header.size() < kHeaderBytes)
        return Fail(invalidData());
    const std::uint8_t *h = header.data();
    const std::uint32_t magic = u32(h), version = u32(h + 4), width = u32(h + 8),
                        height = u32(h + 12), format = u32(h + 16), index = u32(h + 20),
                        size = u32(h + 32);
    std::uint32_t ys = u32(h + 36), us = u32(h + 40), vs = u32(h + 44);
    if (magic != kMagic || version != 1 || (format != 1 && format != 3 && format != 4)) {
        return Fail(invalidData("Frame ABI: magic=" + upperHex(magic)
            + ", version=" + std::to_string(version) + ", format=" + std::to_string(format)));
    }
    // Format 1 writers may leave the strides out for tightly packed planes.
    if (format == 1 && ys == 0 && us == 0 && vs == 0) {
        ys = width;
        us = width / 2;
        vs = width / 2;
    }
    if (width < 2 || width > 8192 || height < 2 || height > 8192 || width % 2 || height % 2
        || ys < width || ys > 16384 || us < width / 2 || us > 8192 || vs < width / 2 || vs > 8192) {
        return Fail(invalidData("Frame dimensions: " + std::to_string(width) + "x"
            + std::to_string(height) + "; strides=" + std::to_string(ys) + "," + std::to_string(us)
            + "," + std::to_string(vs)));
    }
    const std::uint64_t expected
        = std::uint64_t(ys) * height + std::uint64_t(height / 2) * (us + vs);
    if (size != expected || expected > kMaxPictureBytes || kHeaderBytes + expected > capacity) {
        return Fail(invalidData("Frame size=" + std::to_string(size)
            + "; expected=" + std::to_string(expected) + "; capacity=" + std::to_string(capacity)));
    }
    Layout l;
    l.Width = static_cast<std::int32_t>(width);
    l.Height = static_cast<std::int32_t>(height);
    l.Y = static_cast<std::int32_t>(ys);
    l.U = static_cast<std::int32_t>(us);
    l.V = static_cast<std::int32_t>(vs);
    l.Size = static_cast<std::int32_t>(expected);
    l.Index = static_cast<std::int32_t>(index);
    l.Format = static_cast<std::int32_t>(format);
    return l;
}

Outcome<std::vector<std::uint8_t>> NativeFrames::ConvertI420(const Layout &layout,
    std::span<const std::uint8_t> data, std::vector<std::uint8_t> output, Instructions instructions)
{
    if (layout.Size <= 0 || data.size() != static_cast<std::size_t>(layout.Size)
        || !planesFit(layout, data.size()))
        return Fail(invalidData());
    output.resize(std::size_t(layout.Width) * std::size_t(layout.Height) * 4);
    convert(layout, data.data(), output.data(), instructions);
    return output;
}

Outcome<NativeFrames::Frame> NativeFrames::ReadMapped(std::span<const std::uint8_t> section,
    std::vector<std::uint8_t> *buffer, const std::function<void()> &afterConvert)
{
    if (section.size() < kHeaderBytes)
        return Fail(invalidData());
    std::uint8_t before[kHeaderBytes];
    std::memcpy(before, section.data(), kHeaderBytes);
    auto layout = Validate(std::span<const std::uint8_t>(before, kHeaderBytes), section.size());
    if (!layout)
        return Fail(layout.error());

    // Converted in the caller's buffer itself, which it keeps unless the frame is taken.
    std::vector<std::uint8_t> own;
    std::vector<std::uint8_t> &output = buffer ? *buffer : own;
    output.resize(std::size_t(layout->Width) * std::size_t(layout->Height) * 4);
    std::atomic_thread_fence(std::memory_order_acquire);
    convert(*layout, section.data() + kHeaderBytes, output.data());
    if (afterConvert)
        afterConvert();
    // The second header read must not move before the picture reads.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::uint8_t after[kHeaderBytes];
    std::memcpy(after, section.data(), kHeaderBytes);

    Frame frame;
    if (std::memcmp(before, after, kHeaderBytes) != 0)
        return frame;
    frame.Consistent = true;
    frame.layout = *layout;
    frame.Bgra = std::move(output);
    return frame;
}

Outcome<NativeFrames::Frame> NativeFrames::Read(
    std::string_view name, std::vector<std::uint8_t> *buffer)
{
    if (!IsValidName(name))
        return Fail(invalidData());
    auto section = sections().OpenReadOnly(name);
    if (!section)
        return Fail(Failure::FromError(section.error()).At("NativeFrames.Read"));
    return ReadMapped(
        std::span<const std::uint8_t>((*section)->data(), (*section)->size()), buffer);
}

void NativeFrames::Forget(std::string_view name)
{
    sections().Forget(name);
}

} // namespace desktop
