#include "desktop/shell/native_frames.h"

#include "internal/platform/shared_memory.h"

#include <libyuv.h>

#include <atomic>
#include <cstring>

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

// The planes convert straight from the section: the header check afterwards rejects the frame
// if the writer touched it meanwhile, exactly as it would have rejected a copy.
void convert(const NativeFrames::Layout &l, const std::uint8_t *data, std::uint8_t *out)
{
    const std::uint8_t *y = data;
    const std::uint8_t *u = y + std::size_t(l.Y) * std::size_t(l.Height);
    const std::uint8_t *v = u + std::size_t(l.Height / 2) * std::size_t(l.U);
    const libyuv::YuvConstants *matrix
        = l.Format == 4 ? &libyuv::kYuvI601Constants : &libyuv::kYuvH709Constants;
    // libyuv's ARGB is B, G, R, A in memory.
    libyuv::I420ToARGBMatrix(y, l.Y, u, l.U, v, l.V, out, l.Width * 4, matrix, l.Width, l.Height);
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

Outcome<std::vector<std::uint8_t>> NativeFrames::ConvertI420(
    const Layout &layout, std::span<const std::uint8_t> data, std::vector<std::uint8_t> output)
{
    if (layout.Size <= 0 || data.size() != static_cast<std::size_t>(layout.Size))
        return Fail(invalidData());
    output.resize(std::size_t(layout.Width) * std::size_t(layout.Height) * 4);
    convert(layout, data.data(), output.data());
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
