#pragma once

// Reads one decoded video frame of the native engine from its shared-memory section and
// converts it to BGRA. A section holds a 64-byte header (little-endian 32-bit fields) and one
// planar 4:2:0 picture. The engine writes while we read, with no lock between us: a frame is
// accepted only when the header read after the conversion equals the one read before it, and
// the writer changes the header (at least its index) for every frame.
//
// Stateless; any number of reads may run at once on different threads.

#include "desktop/shell/failure.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

class NativeFrames
{
public:
    static constexpr std::uint32_t kMagic = 0x424B4656;
    static constexpr std::size_t kHeaderBytes = 64;
    static constexpr std::uint64_t kMaxPictureBytes = 134217728;

    // A validated frame: width, height, the three strides, the picture's size, the writer's
    // frame number and the format.
    struct Layout
    {
        std::int32_t Width = 0;
        std::int32_t Height = 0;
        std::int32_t Y = 0;
        std::int32_t U = 0;
        std::int32_t V = 0;
        std::int32_t Size = 0;
        std::int32_t Index = 0;
        std::int32_t Format = 0;
        bool operator==(const Layout &) const = default;
    };

    struct Frame
    {
        // False when the writer replaced the frame during the read; the layout is then all
        // zero and there is no picture (the caller's buffer stayed with the caller).
        bool Consistent = false;
        Layout layout;
        // width × height × 4 bytes, rows top to bottom without padding, B, G, R, A per pixel.
        std::vector<std::uint8_t> Bgra;
    };

    // Checks the name, maps the section read-only (or reuses the view of the previous read of
    // the same section), validates, converts, checks again. Bad name,
    // header or size: InvalidData. Opening or mapping errors: InputOutput (or AccessDenied)
    // with the system code.
    // buffer: the caller's picture buffer to convert into, or null for a new one. A consistent
    // frame takes it over as its Bgra; in every other outcome (a torn frame, a failure) it
    // stays in *buffer with its capacity, its contents unspecified, ready for the next read.
    static Outcome<Frame> Read(std::string_view name, std::vector<std::uint8_t> *buffer = nullptr);
    // Releases the view of a section that will not be read again (its session ended). Views
    // are kept between reads of the same section; see platform::SharedSectionCache.
    static void Forget(std::string_view name);

    // The name rules: 1 to 180 characters; the bare name (after "Local\" and its leading "\",
    // or after leading "/") starts with "brisko_video_" or "bk_vid_" and holds only ASCII
    // letters, digits and "_".
    static bool IsValidName(std::string_view name);

    // Validates the header against the mapped size of the section.
    static Outcome<Layout> Validate(std::span<const std::uint8_t> header, std::uint64_t capacity);

    // The instructions the conversion may use. Every choice gives the same bytes; Best takes
    // the widest the processor has, the others cap it (tests hold each path to the formula).
    enum class Instructions { Best, Sse2, Scalar };

    // Converts exactly layout.Size bytes of picture data with the format's integer matrix.
    // Data whose planes, as the layout places them, do not fit in it: InvalidData.
    static Outcome<std::vector<std::uint8_t>> ConvertI420(const Layout &layout,
        std::span<const std::uint8_t> data, std::vector<std::uint8_t> output = {},
        Instructions instructions = Instructions::Best);

    // The read over an already mapped section, with the buffer kept as Read keeps it.
    // afterConvert runs between the conversion and the second header read (tests use it to
    // play a writer that replaces the frame).
    static Outcome<Frame> ReadMapped(std::span<const std::uint8_t> section,
        std::vector<std::uint8_t> *buffer = nullptr,
        const std::function<void()> &afterConvert = {});
};

} // namespace desktop
