#pragma once

// The video path of the engines: a synthetic moving picture that the host engine "captures",
// and the named shared-memory section into which the client engine writes each decoded frame
// for the desktop application to read.
//
// Section layout: a 64-byte header of unsigned 32-bit little-endian words (magic, version,
// width, height, format, index, two reserved words, size of the picture data, Y, U and V
// strides, 16 reserved bytes), then the planar 4:2:0 picture. The application maps the section
// read-only and takes a frame as consistent when the whole header reads the same before and
// after it copied the planes. So for every frame the writer first marks the header busy (the
// reserved word at offset 24), then writes the planes, then writes the complete header last,
// with a new index. A copy that overlaps the writer's work therefore sees two different headers,
// unless it lies entirely inside the writing of the planes.
//
// Sections are named "/brisko_video_<pid>_<random hex>" and removed when their writer ends; a
// writer killed before that leaves its section behind, which RemoveStaleSections() clears.

#include "internal/base/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace testbed {

inline constexpr std::uint32_t kFrameMagic = 0x424B4656;
inline constexpr std::uint32_t kFrameVersion = 1;
inline constexpr std::uint32_t kFrameFormatBt601 = 4;
inline constexpr std::size_t kFrameHeaderBytes = 64;
inline constexpr std::size_t kFrameBusyOffset = 24;

// Tightly packed I420 planes.
struct Picture
{
    int width = 0;
    int height = 0;
    std::string y; // width x height
    std::string u; // width/2 x height/2
    std::string v; // width/2 x height/2
};

// A picture that moves with the index: a luma ramp sliding sideways, a white bar sweeping
// across, and a red square bouncing around. Width and height must be even.
Picture RenderSyntheticPicture(int width, int height, std::uint32_t index);
// Whether the planes have the sizes the dimensions call for.
bool ValidPicture(const Picture &picture);

class SharedFrameWriter
{
public:
    // Creates a new section for pictures of this size. The planes are stored with padded rows
    // (as a decoder would leave them), so readers must honour the strides.
    static base::Result<std::unique_ptr<SharedFrameWriter>> Create(int width, int height);
    ~SharedFrameWriter();
    SharedFrameWriter(const SharedFrameWriter &) = delete;
    SharedFrameWriter &operator=(const SharedFrameWriter &) = delete;

    // The name to announce: what shm_open() takes, with its leading "/".
    const std::string &name() const { return m_name; }
    int width() const { return m_width; }
    int height() const { return m_height; }

    // Writes one frame; the picture must have the section's size. The index must differ from
    // the previous frame's.
    base::Status publish(const Picture &picture, std::uint32_t index);

private:
    SharedFrameWriter() = default;

    std::string m_name;
    int m_fd = -1;
    unsigned char *m_base = nullptr;
    std::size_t m_bytes = 0;
    int m_width = 0;
    int m_height = 0;
    std::uint32_t m_yStride = 0;
    std::uint32_t m_uvStride = 0;
};

// Removes the sections of writers that no longer run. Returns how many were removed.
int RemoveStaleSections();

} // namespace testbed
