#include "testbed/engine/video_frames.h"

#include "testbed/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/mman.h>
#include <unistd.h>

namespace testbed {
namespace {

using testing::ReadSection;
using testing::SectionExists;

TEST(SyntheticPicture, MovesFromFrameToFrame)
{
    const Picture first = RenderSyntheticPicture(64, 48, 0);
    const Picture second = RenderSyntheticPicture(64, 48, 1);
    ASSERT_TRUE(ValidPicture(first));
    ASSERT_TRUE(ValidPicture(second));
    EXPECT_NE(first.y, second.y);
    EXPECT_NE(first.u, second.u); // the square moved too
    // Luma stays in the limited range the formats describe.
    for (const char c : first.y) {
        const auto v = static_cast<unsigned char>(c);
        EXPECT_TRUE(v >= 16 && v <= 235) << int(v);
    }
    EXPECT_EQ(RenderSyntheticPicture(64, 48, 7).y, RenderSyntheticPicture(64, 48, 7).y);
}

// The checks the desktop application makes on a section, from its name to its size.
void expectReadable(
    const std::string &name, const testing::SectionFrame &frame, int width, int height)
{
    std::string bare = name;
    bare.erase(0, bare.find_first_not_of('/'));
    EXPECT_LE(name.size(), 180u);
    EXPECT_TRUE(std::regex_match(bare, std::regex("brisko_video_[A-Za-z0-9_]+"))) << name;

    EXPECT_EQ(frame.word(0), 0x424B4656u);
    EXPECT_EQ(frame.word(4), 1u);
    EXPECT_EQ(frame.word(8), std::uint32_t(width));
    EXPECT_EQ(frame.word(12), std::uint32_t(height));
    EXPECT_EQ(frame.word(16), 4u);
    EXPECT_EQ(frame.word(24), 0u); // not marked busy
    const std::uint64_t y = frame.word(36), u = frame.word(40), v = frame.word(44);
    EXPECT_GE(y, std::uint64_t(width));
    EXPECT_GE(u, std::uint64_t(width / 2));
    EXPECT_GE(v, std::uint64_t(width / 2));
    const std::uint64_t expected = y * height + (height / 2) * (u + v);
    EXPECT_EQ(frame.word(32), expected);
    EXPECT_LE(64 + expected, frame.capacity);
}

TEST(SharedFrameWriter, ReaderSeesEachFrameWithItsIndex)
{
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    auto writer = SharedFrameWriter::Create(kWidth, kHeight);
    ASSERT_TRUE(writer) << writer.error().describe();
    const std::string name = (*writer)->name();

    for (const std::uint32_t index : {7u, 8u}) {
        const Picture picture = RenderSyntheticPicture(kWidth, kHeight, index);
        ASSERT_TRUE((*writer)->publish(picture, index));
        auto frame = ReadSection(name);
        ASSERT_TRUE(frame);
        expectReadable(name, *frame, kWidth, kHeight);
        EXPECT_EQ(frame->word(20), index);

        // Only the first width bytes of each padded row are pixels.
        const std::size_t ys = frame->word(36), us = frame->word(40), vs = frame->word(44);
        const std::size_t uStart = ys * kHeight, vStart = uStart + us * (kHeight / 2);
        for (int row = 0; row < kHeight; ++row) {
            ASSERT_EQ(frame->data.substr(row * ys, kWidth), picture.y.substr(row * kWidth, kWidth));
        }
        for (int row = 0; row < kHeight / 2; ++row) {
            ASSERT_EQ(frame->data.substr(uStart + row * us, kWidth / 2),
                picture.u.substr(row * (kWidth / 2), kWidth / 2));
            ASSERT_EQ(frame->data.substr(vStart + row * vs, kWidth / 2),
                picture.v.substr(row * (kWidth / 2), kWidth / 2));
        }
    }

    EXPECT_FALSE((*writer)->publish(RenderSyntheticPicture(32, 48, 9), 9));
    writer->reset();
    EXPECT_FALSE(SectionExists(name)); // removed with its writer
}

TEST(SharedFrameWriter, StaleSectionsOfEndedWritersAreRemoved)
{
    // A writer that no longer runs: a pid above the kernel's limit (2^22), which no process can
    // have. The pid of an ended child would do only until the system hands it out again, and
    // with many builds and tests starting processes that can happen at once.
    const std::string stale
        = "/brisko_video_" + std::to_string(4194304 + 17) + "_" + std::to_string(::getpid());
    const int fd = ::shm_open(stale.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto live = SharedFrameWriter::Create(4, 4);
    ASSERT_TRUE(live);

    // Every client engine that starts clears stale sections too, so one running meanwhile may
    // have removed this one first: the count is not ours to check, the outcome is.
    RemoveStaleSections();
    EXPECT_FALSE(SectionExists(stale));
    EXPECT_TRUE(SectionExists((*live)->name()));
}

} // namespace
} // namespace testbed
