/*
 * Tests NativeFrames over byte vectors built in memory, plus one named shared section at the end.
 * Header writes the 64-byte header and section() appends the three planes, so each test can break
 * one field and watch Validate, ConvertI420 or ReadMapped react. Conversion is checked byte for
 * byte against reference(), a per-pixel copy of the integer formula, on every Instructions path.
 * The afterConvert hook of ReadMapped plays a writer that changes the header mid-read, and the
 * buffer tests check who holds the caller's vector after each outcome.
 */
#include "desktop/shell/native_frames.h"

#include "internal/platform/shared_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>

namespace desktop {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Header fields that tests can set one by one; the defaults describe a valid 4x2 frame of format 4
// with tight strides and frame number 7.
struct Header
{
    std::uint32_t magic = NativeFrames::kMagic, version = 1, width = 4, height = 2, format = 4,
                  index = 7, size = 0, ys = 4, us = 2, vs = 2;
    // When set, bytes() stores expected() in the size field instead of size, so changing
    // dimensions or strides keeps the size consistent unless a case turns this off.
    bool autoSize = true;

    Bytes bytes() const
    {
        Bytes h(64, 0);
        // Stores v little-endian, lowest byte first, at byte offset at; offsets 24 to 31 stay
        // zero, and the torn-frame tests use offset 24 as a reserved word.
        auto put = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        put(0, magic);
        put(4, version);
        put(8, width);
        put(12, height);
        put(16, format);
        put(20, index);
        put(32, autoSize ? expected() : size);
        put(36, ys);
        put(40, us);
        put(44, vs);
        return h;
    }
    // Picture bytes implied by the strides: full-height Y plus height/2 rows of each chroma plane.
    // For the defaults, 4*2 + 1*(2+2) = 12.
    std::uint32_t expected() const { return ys * height + (height / 2) * (us + vs); }
};

// A section: header, then planes of the given values (padding bytes hold 0xEE).
Bytes section(
    const Header &h, std::uint8_t y, std::uint8_t u, std::uint8_t v, std::size_t extra = 0)
{
    Bytes s = h.bytes();
    // A zero stride means a packed plane here, the way format 1 is accepted by Validate, so the
    // generated rows are width or width/2 bytes long.
    const std::uint32_t ys = h.ys ? h.ys : h.width, us = h.us ? h.us : h.width / 2,
                        vs = h.vs ? h.vs : h.width / 2;
    // Writes rows × stride bytes; the first used bytes of each row hold value and the rest 0xEE,
    // so any read of padding would show up as a wrong colour.
    auto plane
        = [&](std::uint32_t rows, std::uint32_t stride, std::uint32_t used, std::uint8_t value) {
              for (std::uint32_t r = 0; r < rows; ++r)
                  for (std::uint32_t c = 0; c < stride; ++c)
                      s.push_back(c < used ? value : 0xEE);
          };
    plane(h.height, ys, h.width, y);
    plane(h.height / 2, us, h.width / 2, u);
    plane(h.height / 2, vs, h.width / 2, v);
    // extra zero bytes after the picture make the section larger than the header needs, as a real
    // mapping can be.
    s.resize(s.size() + extra, 0);
    return s;
}

TEST(NativeFrames, Names)
{
    struct Case
    {
        std::string name;
        bool valid;
    };
    // Covers both prefixes, the doubled backslash after "Local\", case-sensitivity of the prefix,
    // "-" and "/" inside the name, an empty suffix and the length limit: "bk_vid_" plus 173
    // letters is exactly 180 characters and passes, while "Local\bk_vid_" (13) plus 168 is 181 and
    // fails.
    const Case cases[] = {
        {"Local\\bk_vid_1", true}, {"Local\\\\bk_vid_1", true}, {"/brisko_video_123_ab12", true},
        {"bk_vid_", true}, {"LOCAL\\bk_vid_1", false}, {"Local\\bk-vid_1", false},
        {"Local\\bk_vid_1-2", false}, {"Global\\bk_vid_1", false}, {"bk_vid_1/x", false},
        {"Bk_vid_1", false}, {"", false}, {"bk_vid_" + std::string(173, 'a'), true},
        {"Local\\bk_vid_" + std::string(168, 'a'), false}, // 181 characters in all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NativeFrames::IsValidName(c.name), c.valid);
    }
}

TEST(NativeFrames, HeaderTable)
{
    struct Case
    {
        const char *name;
        Header header;
        // With 0 the loop uses 64 + expected(), the smallest capacity that holds header and
        // picture.
        std::uint64_t capacity; // 0: exactly header and picture
        std::string message; // empty: accepted
    };
    auto h = [](auto change) {
        Header x;
        change(x);
        return x;
    };
    const Case cases[] = {
        {"valid", Header {}, 0, ""},
        {"magic", h([](Header &x) { x.magic = 0x1234ABCD; }), 0,
            "Frame ABI: magic=1234ABCD, version=1, format=4"},
        {"version", h([](Header &x) { x.version = 2; }), 0,
            "Frame ABI: magic=424B4656, version=2, format=4"},
        {"format 2", h([](Header &x) { x.format = 2; }), 0,
            "Frame ABI: magic=424B4656, version=1, format=2"},
        {"format 1 packed by default", h([](Header &x) {
             // Format 1 with all strides zero is accepted as packed: 640*480 luma plus 240 rows of
             // 320+320 chroma gives 460800.
             x.format = 1;
             x.width = 640;
             x.height = 480;
             x.ys = x.us = x.vs = 0;
             x.autoSize = false;
             x.size = 460800;
         }),
            64 + 460800, ""},
        {"format 3 needs strides", h([](Header &x) {
             // Unlike format 1, format 3 does not fall back to packed strides, so zero strides are
             // rejected.
             x.format = 3;
             x.ys = x.us = x.vs = 0;
         }),
            0, "Frame dimensions: 4x2; strides=0,0,0"},
        {"odd width", h([](Header &x) {
             // Width 5 has strides large enough, so only the odd width is what gets refused.
             x.width = 5;
             x.ys = 6;
             x.us = x.vs = 3;
         }),
            0, "Frame dimensions: 5x2; strides=6,3,3"},
        {"width over 8192", h([](Header &x) {
             x.width = 8194;
             x.ys = 8194;
             x.us = x.vs = 4097;
         }),
            0, "Frame dimensions: 8194x2; strides=8194,4097,4097"},
        {"height zero", h([](Header &x) { x.height = 0; }), 0,
            "Frame dimensions: 4x0; strides=4,2,2"},
        {"y stride below width", h([](Header &x) { x.ys = 3; }), 0,
            "Frame dimensions: 4x2; strides=3,2,2"},
        {"y stride over 16384", h([](Header &x) { x.ys = 16385; }), 0,
            "Frame dimensions: 4x2; strides=16385,2,2"},
        {"v stride over 8192", h([](Header &x) { x.vs = 8193; }), 0,
            "Frame dimensions: 4x2; strides=4,2,8193"},
        {"size one more than expected", h([](Header &x) {
             // Default strides give expected 12 and the default capacity becomes 64+12 = 76; a
             // size of 13 does not equal expected and is refused.
             x.autoSize = false;
             x.size = 13;
         }),
            0, "Frame size=13; expected=12; capacity=76"},
        {"capacity below the picture", Header {}, 75, "Frame size=12; expected=12; capacity=75"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.header.bytes();
        // Every refusal is InvalidData, and its message lists the fields that failed, so the
        // message text is part of what is tested.
        const std::uint64_t capacity = c.capacity ? c.capacity : 64 + c.header.expected();
        auto layout = NativeFrames::Validate(bytes, capacity);
        if (c.message.empty()) {
            EXPECT_TRUE(layout) << layout.error().Message();
            continue;
        }
        ASSERT_FALSE(layout);
        EXPECT_EQ(layout.error().Kind(), FailureKind::InvalidData);
        EXPECT_EQ(layout.error().Message(), c.message);
    }

    // Checks the strides Validate fills in for packed format 1: Y = width, U = V = width/2,
    // together with the size, the index 7 from the header and the format.
    auto packed = NativeFrames::Validate(h([](Header &x) {
        x.format = 1;
        x.width = 640;
        x.height = 480;
        x.ys = x.us = x.vs = 0;
        x.autoSize = false;
        x.size = 460800;
    }).bytes(),
        64 + 460800);
    ASSERT_TRUE(packed);
    EXPECT_EQ(*packed, (NativeFrames::Layout {640, 480, 640, 320, 320, 460800, 7, 1}));
    // A header span of 63 bytes, one short of kHeaderBytes, is refused however large the capacity.
    EXPECT_FALSE(NativeFrames::Validate(Bytes(63, 0), 1000)) << "a short header";
}

using Instructions = NativeFrames::Instructions;
// Each Instructions value, so each conversion test runs the widest path, the SSE2 path and the
// scalar path.
constexpr Instructions kEveryPath[]
    = {Instructions::Best, Instructions::Sse2, Instructions::Scalar};

// The conversion written out as the formula reads, pixel by pixel.
Bytes reference(const NativeFrames::Layout &l, const Bytes &data)
{
    // Format 4 takes the first coefficient set; every other format, 1 and 3 in these tests, takes
    // the second.
    const bool bt601 = l.Format == 4;
    const int kB = bt601 ? 516 : 541, kGU = bt601 ? 100 : 55, kGV = bt601 ? 208 : 136,
              kR = bt601 ? 409 : 459;
    const std::size_t uStart = std::size_t(l.Y) * l.Height,
                      vStart = uStart + std::size_t(l.Height / 2) * l.U;
    auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    Bytes out(std::size_t(l.Width) * l.Height * 4);
    for (int y = 0; y < l.Height; ++y) {
        for (int x = 0; x < l.Width; ++x) {
            const int yv = data[std::size_t(y) * l.Y + x];
            const int uv = data[uStart + std::size_t(y / 2) * l.U + x / 2];
            const int vv = data[vStart + std::size_t(y / 2) * l.V + x / 2];
            // Luma below 16 is raised to 16 before scaling, so it renders as black and not as
            // negative light. Example, "all zero" in format 1: c = 0, d = e = -128, and G = (0 +
            // 55*128 + 136*128 + 128) >> 8 = 24576 >> 8 = 96.
            int c = yv - 16;
            if (c < 0)
                c = 0;
            const int d = uv - 128, e = vv - 128;
            std::uint8_t *p = &out[(std::size_t(y) * l.Width + x) * 4];
            // Adding 128 before the shift by 8 rounds to the nearest value. Grey Y=126 gives c=110
            // and (298*110 + 128) >> 8 = 32908 >> 8 = 128.
            p[0] = clamp((298 * c + kB * d + 128) >> 8);
            p[1] = clamp((298 * c - kGU * d - kGV * e + 128) >> 8);
            p[2] = clamp((298 * c + kR * e + 128) >> 8);
            p[3] = 255;
        }
    }
    return out;
}

// Short name of a path for failure messages, so a mismatch shows which path produced it.
const char *pathName(Instructions path)
{
    return path == Instructions::Best ? "best" : path == Instructions::Sse2 ? "sse2" : "scalar";
}

// Where two conversions first differ, as "x,y: got B,G,R,A want B,G,R,A", or empty.
std::string firstDifference(const Bytes &got, const Bytes &want, int width)
{
    if (got == want)
        return {};
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " want " + std::to_string(want.size());
    std::size_t i = 0;
    // The vectors differ and have the same size, so a differing byte exists and the loop stops
    // before the end.
    while (got[i] == want[i])
        ++i;
    // Turns the byte index into pixel coordinates: byte 290 with width 70 is pixel 72, printed as
    // "2,1".
    const std::size_t pixel = i / 4;
    std::string text = std::to_string(pixel % width) + "," + std::to_string(pixel / width) + ":";
    for (const Bytes *b : {&got, &want}) {
        text += b == &got ? " got" : " want";
        for (int c = 0; c < 4; ++c)
            text += " " + std::to_string((*b)[pixel * 4 + c]);
    }
    return text;
}

TEST(NativeFrames, ConvertsWithTheFormatsIntegerMatrixExactly)
{
    // B, G, R worked out from the integer formula by hand; no tolerance.
    struct Case
    {
        const char *name;
        std::uint8_t y, u, v;
        std::uint32_t format;
        std::array<int, 3> bgr;
    };
    // Each expected triple comes from the formula, e.g. "red 601": Y=81, U=90, V=240 give c=65,
    // d=-38, e=112, so R = (19370 + 45808 + 128) >> 8 = 255 and B comes out negative and is
    // clamped to 0.
    const Case cases[] = {
        {"black", 16, 128, 128, 4, {0, 0, 0}},
        {"white", 235, 128, 128, 4, {255, 255, 255}},
        {"white 709", 235, 128, 128, 3, {255, 255, 255}},
        {"grey", 126, 128, 128, 4, {128, 128, 128}},
        {"red 601", 81, 90, 240, 4, {0, 0, 255}},
        {"red 709", 81, 90, 240, 3, {0, 24, 255}},
        {"red 709 format 1", 81, 90, 240, 1, {0, 24, 255}},
        {"green 601", 145, 54, 34, 4, {1, 255, 0}},
        {"skin 601", 150, 110, 160, 4, {120, 137, 207}},
        {"blue 709", 32, 240, 118, 1, {255, 0, 1}},
        {"blue 601", 41, 240, 110, 4, {255, 0, 0}},
        {"blue on black 709", 16, 240, 16, 3, {237, 35, 0}},
        {"below black, grey", 5, 128, 128, 1, {0, 0, 0}},
        {"zero, grey", 0, 128, 128, 4, {0, 0, 0}},
        {"below black, blue", 0, 240, 118, 1, {237, 0, 0}},
        {"below black, chroma 709", 5, 200, 60, 1, {152, 21, 0}},
        {"below black, chroma 601", 10, 60, 200, 4, {0, 0, 115}},
        {"all zero", 0, 0, 0, 1, {0, 96, 0}},
        {"above white", 240, 128, 128, 1, {255, 255, 255}},
        {"above white, chroma", 250, 60, 200, 4, {135, 240, 255}},
        {"all full", 255, 255, 255, 3, {255, 183, 255}},
        {"full luma, no chroma", 255, 0, 0, 4, {20, 255, 74}},
        {"saturated red", 16, 128, 255, 4, {0, 0, 203}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Wide enough for every vector block, with padded rows.
        Header h;
        // Width 70 with strides 72 and 36 leaves padding bytes in each Y row and in each chroma
        // row, which must not reach the output.
        h.width = 70;
        h.ys = 72;
        h.us = h.vs = 36;
        h.format = c.format;
        const Bytes s = section(h, c.y, c.u, c.v);
        Bytes want;
        for (int i = 0; i < 70 * 2; ++i)
            want.insert(want.end(),
                {std::uint8_t(c.bgr[0]), std::uint8_t(c.bgr[1]), std::uint8_t(c.bgr[2]), 255});
        // The full read path decides the default path; the loop then converts the same picture
        // bytes (the section without its 64-byte header, 216 bytes here) on each path explicitly.
        auto frame = NativeFrames::ReadMapped(s);
        ASSERT_TRUE(frame && frame->Consistent);
        EXPECT_EQ(firstDifference(frame->Bgra, want, 70), "");
        for (Instructions path : kEveryPath) {
            auto converted = NativeFrames::ConvertI420(
                frame->layout, Bytes(s.begin() + 64, s.end()), {}, path);
            ASSERT_TRUE(converted);
            EXPECT_EQ(firstDifference(*converted, want, 70), "") << pathName(path);
        }
    }
}

// Every (Y, U, V) in every format and on every path, against the formula: a frame per V whose
// 2x2 blocks run through every Y under each U.
TEST(NativeFrames, EveryValueConvertsAsTheFormulaSays)
{
    // Strides a few bytes past the used width put padding after each row, and different U and V
    // strides catch a mix-up between the two planes.
    const int width = 512, height = 128, ys = width + 5, us = width / 2 + 3, vs = width / 2 + 7;
    Bytes data(std::size_t(ys) * height + std::size_t(height / 2) * (us + vs), 0xEE);
    const std::size_t uStart = std::size_t(ys) * height, vStart = uStart + (height / 2) * us;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            data[std::size_t(y) * ys + x] = std::uint8_t(4 * (y / 2) + 2 * (y % 2) + x % 2);
    }
    for (int row = 0; row < height / 2; ++row) {
        // U equals the chroma column, 0 to 255, on every chroma row; V is filled per iteration
        // below, giving all 256^3 combinations per format.
        for (int x = 0; x < width / 2; ++x)
            data[uStart + std::size_t(row) * us + x] = std::uint8_t(x);
    }
    // One buffer passed in and taken back for every conversion, exercising the reuse of the output
    // vector as well as the results.
    Bytes buffer;
    for (std::int32_t format : {1, 3, 4}) {
        const NativeFrames::Layout layout {
            width, height, ys, us, vs, std::int32_t(data.size()), 0, format};
        for (int v = 0; v < 256; ++v) {
            // Only the used width/2 bytes of each V row are set, so padding keeps 0xEE.
            for (int row = 0; row < height / 2; ++row)
                std::memset(&data[vStart + std::size_t(row) * vs], v, width / 2);
            const Bytes want = reference(layout, data);
            for (Instructions path : kEveryPath) {
                auto got = NativeFrames::ConvertI420(layout, data, std::move(buffer), path);
                ASSERT_TRUE(got);
                const std::string difference = firstDifference(*got, want, width);
                ASSERT_EQ(difference, "") << "format " << format << ", V " << v << ", "
                                          << pathName(path) << " (U is x/2)";
                // Takes the picture back as the buffer of the next call; after the move into
                // ConvertI420, buffer itself is not used until this line.
                buffer = std::move(*got);
            }
        }
    }
}

// Rows of every length around the vector blocks, odd sizes and padded strides; the vector
// blocks and the scalar rest must join without a seam.
TEST(NativeFrames, OddSizesAndStridesConvertAsTheFormulaSays)
{
    struct Case
    {
        int width, height, ys, us, vs;
    };
    // Widths just below, at and above 16, 32 and 64, plus odd widths and heights and strides wider
    // than the row, so the seam between block and remainder is checked at many positions.
    const Case cases[] = {
        {2, 2, 2, 1, 1},
        {15, 3, 15, 8, 8},
        {16, 2, 16, 8, 8},
        {17, 5, 19, 9, 10},
        {31, 1, 31, 16, 16},
        {32, 4, 32, 16, 16},
        {33, 3, 40, 17, 20},
        {48, 2, 64, 24, 24},
        {63, 7, 63, 32, 33},
        {66, 6, 70, 35, 40},
        {97, 3, 128, 64, 49},
    };
    // A fixed seed makes the random picture, and any failure, the same on every run.
    std::mt19937 random(5);
    for (const Case &c : cases) {
        // Chroma rows rounded up, so an odd height has a chroma row for its last luma row.
        const int chromaRows = (c.height + 1) / 2;
        Bytes data(
            std::size_t(c.ys) * c.height + std::size_t(chromaRows) * std::size_t(c.us + c.vs));
        for (auto &b : data)
            b = static_cast<std::uint8_t>(random());
        // Formats 1 and 4 cover both coefficient sets of the formula.
        for (std::int32_t format : {1, 4}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " format "
                + std::to_string(format));
            const NativeFrames::Layout layout {
                c.width, c.height, c.ys, c.us, c.vs, std::int32_t(data.size()), 0, format};
            const Bytes want = reference(layout, data);
            for (Instructions path : kEveryPath) {
                auto got = NativeFrames::ConvertI420(layout, data, {}, path);
                ASSERT_TRUE(got);
                EXPECT_EQ(firstDifference(*got, want, c.width), "") << pathName(path);
            }
        }
    }

    // Planes that the layout places beyond the data (the last chroma row of an odd height).
    const NativeFrames::Layout beyond {4, 3, 4, 2, 2, 16, 0, 1};
    // The last luma row of height 3 needs a third chroma row pair; 4x3 luma takes 12 of the 16
    // bytes, so two chroma planes with two rows of 2 bytes each do not fit.
    auto refused = NativeFrames::ConvertI420(beyond, Bytes(16, 128));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Kind(), FailureKind::InvalidData);
}

TEST(NativeFrames, HonoursStridesAndTakesTheNearestChromaSample)
{
    // 4x2 picture, Y rows padded to 6 bytes, chroma rows to 3; the left chroma sample is red,
    // the right one blue.
    Header h;
    h.width = 4;
    h.ys = 6;
    h.us = h.vs = 3;
    Bytes s = section(h, 81, 128, 128);
    // U starts after two padded Y rows (64 + 12 = 76); V starts one 3-byte U row later. Index 0 is
    // the left chroma sample for columns 0 and 1, index 1 the right one for columns 2 and 3.
    const std::size_t u = 64 + 6 * 2, v = u + 3;
    s[u] = 90;
    s[v] = 240;
    s[u + 1] = 240;
    s[v + 1] = 110;
    auto frame = NativeFrames::ReadMapped(s);
    ASSERT_TRUE(frame && frame->Consistent);
    ASSERT_EQ(frame->Bgra.size(), 4u * 2 * 4);
    for (int row = 0; row < 2; ++row) {
        for (int x = 0; x < 4; ++x) {
            const std::uint8_t *p = &frame->Bgra[(row * 4 + x) * 4];
            if (x < 2)
                EXPECT_GT(p[2], 200) << "red at " << x << "," << row;
            else
                EXPECT_GT(p[0], 200) << "blue at " << x << "," << row;
        }
    }
    // Size 18 is 6*2 luma plus one chroma row of 3 + 3; index 7 and format 4 come from the default
    // Header.
    EXPECT_EQ(frame->layout, (NativeFrames::Layout {4, 2, 6, 3, 3, 18, 7, 4}));

    // The data must be exactly layout.Size bytes, so 17 bytes are refused even though the layout
    // is otherwise valid.
    auto wrong = NativeFrames::ConvertI420(frame->layout, Bytes(17, 0));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Kind(), FailureKind::InvalidData);
    auto right = NativeFrames::ConvertI420(frame->layout, Bytes(s.begin() + 64, s.end()));
    ASSERT_TRUE(right);
    EXPECT_EQ(*right, frame->Bgra);
}

TEST(NativeFrames, HeaderChangedDuringTheReadDropsTheFrame)
{
    // Byte 20 is the low byte of the frame index, so incrementing it between the two header reads
    // is a writer that moved on to the next frame.
    Bytes s = section(Header {}, 100, 128, 128);
    // A writer that moves on to the next frame while we convert this one.
    auto frame = NativeFrames::ReadMapped(s, nullptr, [&] { s[20] += 1; });
    ASSERT_TRUE(frame) << "a torn frame is no error";
    EXPECT_FALSE(frame->Consistent);
    EXPECT_EQ(frame->layout, NativeFrames::Layout {});
    EXPECT_TRUE(frame->Bgra.empty());

    // A writer busy elsewhere in the header, e.g. its own marker in a reserved word.
    frame = NativeFrames::ReadMapped(s, nullptr, [&] { s[24] = 1; });
    ASSERT_TRUE(frame);
    // Byte 24 lies in no Layout field, yet the frame is still dropped, so the two header reads are
    // compared as a whole and not only through the decoded layout.
    EXPECT_FALSE(frame->Consistent);
}

// The caller's buffer is converted into and comes back in every outcome: as the picture of a
// consistent frame, or left with the caller otherwise.
TEST(NativeFrames, TheCallersBufferIsKeptInEveryOutcome)
{
    struct Case
    {
        const char *name;
        std::function<void(Bytes &)> spoil; // before the read
        std::function<void(Bytes &)> writer; // during the read
        bool error;
        bool consistent;
    };
    const Case cases[] = {
        {"consistent", {}, {}, false, true},
        {"replaced during the read", {}, [](Bytes &s) { s[20] += 1; }, false, false},
        {"reserved word changed", {}, [](Bytes &s) { s[24] = 1; }, false, false},
        {"bad header", [](Bytes &s) { s[0] = 0; }, {}, true, false},
        {"short section", [](Bytes &s) { s.resize(63); }, {}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = section(Header {}, 235, 128, 128);
        if (c.spoil)
            c.spoil(s);
        // 96 bytes of 0x11 for a 32-byte picture: large enough that the conversion need not
        // reallocate, so the data pointer can be compared afterwards.
        Bytes buffer(4 * 2 * 4 * 3, 0x11); // larger than the picture: no new allocation
        const std::uint8_t *given = buffer.data();
        const std::size_t capacity = buffer.capacity();
        std::function<void()> during;
        if (c.writer)
            during = [&] { c.writer(s); };
        auto frame = NativeFrames::ReadMapped(s, &buffer, during);
        // Torn frames are a success with Consistent false; only the spoiled header and the 63-byte
        // section are errors.
        ASSERT_EQ(bool(frame), !c.error);
        if (c.consistent) {
            ASSERT_TRUE(frame->Consistent);
            EXPECT_EQ(frame->Bgra.data(), given) << "the picture is the caller's buffer";
            EXPECT_EQ(frame->Bgra, Bytes(4 * 2 * 4, 255));
            // A consistent frame moves the buffer into Bgra, leaving the caller's vector empty;
            // Y=235 with neutral chroma makes every byte 255.
            EXPECT_TRUE(buffer.empty()) << "taken over by the frame";
            continue;
        }
        if (frame) {
            EXPECT_FALSE(frame->Consistent);
            EXPECT_TRUE(frame->Bgra.empty()) << "no picture";
        }
        // In every other outcome the same allocation stays with the caller, with at least its
        // original capacity.
        EXPECT_EQ(buffer.data(), given) << "still the caller's";
        EXPECT_GE(buffer.capacity(), capacity);
    }
}

TEST(NativeFrames, ReadsASharedSectionByName)
{
    // The process id in the name keeps test runs in parallel processes from sharing a section.
    const std::string name = "Local\\bk_vid_" + std::to_string(::getpid());
    // 100 bytes after the picture: a section larger than header plus picture is accepted.
    const Bytes s = section(Header {}, 235, 128, 128, 100);
    auto writer = platform::WritableSection::Create(name, s.size());
    ASSERT_TRUE(writer);
    std::memcpy(writer->data(), s.data(), s.size());

    std::vector<std::uint8_t> pool(1024);
    auto frame = NativeFrames::Read(name, &pool);
    ASSERT_TRUE(frame) << frame.error().Message();
    ASSERT_TRUE(frame->Consistent);
    EXPECT_EQ(frame->Bgra, Bytes(4 * 2 * 4, 255));

    Bytes kept(16, 0x22);
    // A name without the "Local\" prefix is valid, so this reaches the open step and fails there
    // with the system code.
    auto missing = NativeFrames::Read("bk_vid_gone_" + std::to_string(::getpid()), &kept);
    ASSERT_FALSE(missing);
    EXPECT_EQ(kept, Bytes(16, 0x22)) << "a failed open leaves the buffer alone";
    EXPECT_EQ(missing.error().Kind(), FailureKind::InputOutput);
    EXPECT_EQ(missing.error().SystemCode(), ENOENT);
    // "video" lacks both required prefixes, so the name check refuses it as InvalidData.
    auto badName = NativeFrames::Read("Local\\video");
    ASSERT_FALSE(badName);
    EXPECT_EQ(badName.error().Kind(), FailureKind::InvalidData);
}

} // namespace
} // namespace desktop
