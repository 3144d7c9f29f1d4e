/*
 * Draws moving test pictures and passes them to a reader through a POSIX shared-memory section.
 * RenderSyntheticPicture builds I420 planes whose sizes ValidPicture checks.
 * SharedFrameWriter::Create sizes, creates and maps a section. publish copies a fitting picture
 * into it, raising the busy mark before the planes and writing the header last. The destructor
 * unmaps and unlinks the section. RemoveStaleSections deletes sections whose name carries the pid
 * of a process that no longer exists.
 */
#include "testbed/engine/video_frames.h"

#include "internal/base/crypto.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testbed {
namespace {

constexpr std::string_view kSectionPrefix = "brisko_video_";

// Stores the word little-endian whatever the host's byte order, as the header layout requires.
void putWord(unsigned char *at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

// Position of a point bouncing between 0 and span (inclusive), moving `step` per frame.
int bounce(std::uint32_t index, int step, int span)
{
    if (span <= 0)
        return 0;
    // The motion repeats every 2*span steps: with span 10, step 3 and index 5, at is 15 % 20 = 15,
    // which is past 10, so the point is back at 20 - 15 = 5.
    const auto period = static_cast<std::uint64_t>(span) * 2;
    const auto at = static_cast<int>((std::uint64_t(index) * std::uint64_t(step)) % period);
    return at <= span ? at : 2 * span - at;
}

} // namespace

Picture RenderSyntheticPicture(int width, int height, std::uint32_t index)
{
    Picture p;
    p.width = width;
    p.height = height;
    const int cw = width / 2;
    const int ch = height / 2;
    p.y.resize(std::size_t(width) * std::size_t(height));
    p.u.assign(std::size_t(cw) * std::size_t(ch), char(128));
    p.v.assign(std::size_t(cw) * std::size_t(ch), char(128));

    // Done in 64 bits so that index * 4 cannot wrap before the modulo.
    const int shift = static_cast<int>((std::uint64_t(index) * 4) % std::uint64_t(width));
    const int barX = static_cast<int>((std::uint64_t(index) * 6) % std::uint64_t(width));
    for (int x = 0; x < width; ++x) {
        // The ramp stays below 235: with width 64 and (x + shift) % width at 63, luma is 16 + 63 *
        // 219 / 64 = 231.
        int luma = 16 + ((x + shift) % width) * 219 / width;
        const int fromBar = (x - barX + width) % width;
        // The bar is at least two columns wide, and fromBar wraps, so a bar near the right edge
        // continues at the left.
        if (fromBar < std::max(2, width / 40))
            luma = 235;
        for (int y = 0; y < height; ++y)
            p.y[std::size_t(y) * std::size_t(width) + std::size_t(x)] = static_cast<char>(luma);
    }

    // A red square (BT.601: Y 81, U 90, V 240) on even coordinates, so it owns whole chroma
    // samples.
    const int side = std::max(2, (std::min(width, height) / 6) & ~1);
    // bounce never goes past width - side, so the square fits. With 64x48, side is 8.
    const int left = bounce(index, 5, width - side) & ~1;
    const int top = bounce(index, 3, height - side) & ~1;
    for (int y = top; y < top + side; ++y) {
        std::memset(p.y.data() + std::size_t(y) * std::size_t(width) + std::size_t(left), 81,
            std::size_t(side));
    }
    // Chroma rows top/2 up to (top+side)/2 are covered, each side/2 samples wide from left/2.
    for (int y = top / 2; y < (top + side) / 2; ++y) {
        const std::size_t row = std::size_t(y) * std::size_t(cw) + std::size_t(left / 2);
        std::memset(p.u.data() + row, 90, std::size_t(side / 2));
        std::memset(p.v.data() + row, 240, std::size_t(side / 2));
    }
    return p;
}

bool ValidPicture(const Picture &picture)
{
    // Even sizes make each chroma plane exactly a quarter of the luma plane.
    if (picture.width < 2 || picture.height < 2 || picture.width % 2 || picture.height % 2)
        return false;
    const auto luma = std::size_t(picture.width) * std::size_t(picture.height);
    return picture.y.size() == luma && picture.u.size() == luma / 4 && picture.v.size() == luma / 4;
}

base::Result<std::unique_ptr<SharedFrameWriter>> SharedFrameWriter::Create(int width, int height)
{
    // With these limits, the data size fits the 32-bit word that publish writes at offset 32.
    if (width < 2 || height < 2 || width % 2 || height % 2 || width > 8192 || height > 8192)
        return base::fail("video: bad picture size");
    auto suffix = base::RandomHex(6);
    if (!suffix)
        return base::fail(suffix.error());

    std::unique_ptr<SharedFrameWriter> writer(new SharedFrameWriter());
    writer->m_width = width;
    writer->m_height = height;
    // Padded rows, as a decoder with aligned buffers leaves them.
    writer->m_yStride = static_cast<std::uint32_t>(width + 16);
    writer->m_uvStride = static_cast<std::uint32_t>(width / 2 + 16);
    // For 64x48, the strides are 80 and 48, and data is 80*48 + 24*2*48 = 6144 bytes, so the
    // section is 6208 bytes.
    const std::size_t data = std::size_t(writer->m_yStride) * std::size_t(height)
        + std::size_t(height / 2) * 2 * std::size_t(writer->m_uvStride);
    writer->m_bytes = kFrameHeaderBytes + data;
    // The pid is followed by '_', which lets RemoveStaleSections parse it back out.
    writer->m_name = "/" + std::string(kSectionPrefix) + std::to_string(::getpid()) + "_" + *suffix;

    // O_EXCL makes creation fail if the name already exists, rather than sharing that section.
    writer->m_fd = ::shm_open(writer->m_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (writer->m_fd < 0)
        return base::fail(base::Error::system(errno, "shm_open"));
    // Once m_fd is set, an early return here still closes and unlinks the section through the
    // writer's destructor.
    if (::ftruncate(writer->m_fd, off_t(writer->m_bytes)) != 0)
        return base::fail(base::Error::system(errno, "ftruncate"));
    void *base
        = ::mmap(nullptr, writer->m_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, writer->m_fd, 0);
    if (base == MAP_FAILED)
        return base::fail(base::Error::system(errno, "mmap"));
    writer->m_base = static_cast<unsigned char *>(base);
    return writer;
}

SharedFrameWriter::~SharedFrameWriter()
{
    if (m_base)
        ::munmap(m_base, m_bytes);
    if (m_fd >= 0) {
        ::close(m_fd);
        ::shm_unlink(m_name.c_str());
    }
}

base::Status SharedFrameWriter::publish(const Picture &picture, std::uint32_t index)
{
    if (!ValidPicture(picture) || picture.width != m_width || picture.height != m_height)
        return base::fail("video: picture does not fit the section");

    const auto width = std::size_t(m_width);
    const auto height = std::size_t(m_height);
    const std::size_t dataBytes = m_bytes - kFrameHeaderBytes;

    putWord(m_base + kFrameBusyOffset, 1);
    std::atomic_thread_fence(std::memory_order_release);

    unsigned char *planeY = m_base + kFrameHeaderBytes;
    unsigned char *planeU = planeY + std::size_t(m_yStride) * height;
    unsigned char *planeV = planeU + std::size_t(m_uvStride) * (height / 2);
    for (std::size_t row = 0; row < height; ++row)
        std::memcpy(planeY + row * m_yStride, picture.y.data() + row * width, width);
    for (std::size_t row = 0; row < height / 2; ++row) {
        std::memcpy(planeU + row * m_uvStride, picture.u.data() + row * (width / 2), width / 2);
        std::memcpy(planeV + row * m_uvStride, picture.v.data() + row * (width / 2), width / 2);
    }

    // Zero-filled, so the reserved words and the busy word at offset 24 come out 0. Copying this
    // header at the end therefore clears the busy mark.
    unsigned char header[kFrameHeaderBytes] = {};
    putWord(header + 0, kFrameMagic);
    putWord(header + 4, kFrameVersion);
    putWord(header + 8, static_cast<std::uint32_t>(m_width));
    putWord(header + 12, static_cast<std::uint32_t>(m_height));
    putWord(header + 16, kFrameFormatBt601);
    putWord(header + 20, index);
    putWord(header + 32, static_cast<std::uint32_t>(dataBytes));
    putWord(header + 36, m_yStride);
    putWord(header + 40, m_uvStride);
    // The V plane uses the same stride as the U plane.
    putWord(header + 44, m_uvStride);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(m_base, header, kFrameHeaderBytes);
    return {};
}

int RemoveStaleSections()
{
    // On Linux, POSIX shared-memory objects appear as files here. If the folder cannot be opened,
    // nothing is removed.
    DIR *dir = ::opendir("/dev/shm");
    if (!dir)
        return 0;
    int removed = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(kSectionPrefix))
            continue;
        const std::string_view rest = name.substr(kSectionPrefix.size());
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // Skips names that lack a positive pid followed directly by '_'.
        if (ec != std::errc() || end == rest.data() || *end != '_' || pid <= 0)
            continue;
        // Signal 0 only probes whether the process exists. Any error other than ESRCH, such as
        // EPERM for another user's process, keeps the section.
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue; // running, or not ours to judge
        // shm_unlink wants the leading '/'. A failure, for example because another process already
        // removed the section, is not counted.
        if (::shm_unlink(("/" + std::string(name)).c_str()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

} // namespace testbed
