/*
 * Checks AudioBuffer, a ring of bytes that takes blocks of varying size and hands them out again
 * in chunks of one fixed size. The tests go through create, which sizes the ring or refuses the
 * format, then append, then processChunks by way of drain, which copies each chunk and notes
 * whether it was handed out from the ring itself. Several use 1 Hz and 1 byte per frame, which
 * gives a ring of 10 bytes whose indexes can be followed by hand.
 */
#include "core/audio_buffer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/recording_logger.h"
#include "util/text_format.h"

namespace tavrin {
namespace {

// One frame makes one packet, so both byte counts are bytesPerFrame. Channels are counted as
// 4-byte samples: 8 bytes give 2 channels, while the 1- and 2-byte formats used below give 0,
// which create accepts.
hal::AudioStreamBasicDescription format(double rate, std::uint32_t bytesPerFrame) {
    return {rate, hal::kAudioFormatLinearPCM, 9, bytesPerFrame, 1, bytesPerFrame, bytesPerFrame / 4, 32, 0};
}

struct Chunk {
    std::vector<std::uint8_t> bytes;
    bool inPlace;
};

// Collects what processChunks hands out, and whether each chunk pointed into the ring.
std::vector<Chunk> drain(AudioBuffer& buffer) {
    std::vector<Chunk> chunks;
    const std::uint8_t* ring = buffer.ringStorage();
    buffer.processChunks([&](const std::uint8_t* data, std::int64_t count) {
        EXPECT_EQ(count, buffer.bytesPerChunk());
        // Tells a chunk lying in the ring from one put together elsewhere. Only its first byte is
        // tested.
        const bool inPlace = data >= ring && data < ring + buffer.maxBufferSize();
        chunks.push_back({std::vector<std::uint8_t>(data, data + count), inPlace});
    });
    return chunks;
}

// Values wrap after 255, so a long sequence repeats every 256 bytes.
std::vector<std::uint8_t> sequence(std::size_t size, std::uint8_t first = 0) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// The chunk is the whole frames in rate times duration, times the frame size: 48000 × 0.2 = 9600
// frames of 8 bytes, or 76800. The ring holds ten seconds at the truncated rate: 48000 × 8 × 10 =
// 3840000. With a duration of 10 s the chunk fills the whole ring, as in the 16000 Hz row.
struct SizingCase {
    double rate;
    std::uint32_t bytesPerFrame;
    double duration;
    std::int64_t bytesPerChunk;
    std::int64_t maxBufferSize;
};

class AudioBufferSizingTest : public ::testing::TestWithParam<SizingCase> {};

TEST_P(AudioBufferSizingTest, SizesChunkAndRingFromTheFormat) {
    const auto& c = GetParam();
    auto buffer = AudioBuffer::create(format(c.rate, c.bytesPerFrame), c.duration);
    ASSERT_TRUE(buffer.hasValue()) << buffer.error();
    EXPECT_EQ(buffer->bytesPerChunk(), c.bytesPerChunk);
    EXPECT_EQ(buffer->maxBufferSize(), c.maxBufferSize);
    EXPECT_EQ(buffer->availableBytes(), 0);
    EXPECT_EQ(buffer->readIndex(), 0);
    EXPECT_EQ(buffer->writeIndex(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioBufferSizingTest,
                         ::testing::Values(SizingCase{48000.0, 8, 0.2, 76800, 3840000},
                                           // 0.7 × 44100 is 30869.999999999996: truncated, not rounded.
                                           SizingCase{44100.0, 8, 0.7, 30869 * 8, 3528000},
                                           SizingCase{1.0, 1, 4.0, 4, 10},
                                           // The rate is truncated for the ring only.
                                           SizingCase{44100.9, 4, 1.0, 44100 * 4, 1764000},
                                           SizingCase{48000.0, 4, 5.0, 960000, 1920000},
                                           SizingCase{16000.0, 2, 10.0, 320000, 320000}),
                         [](const auto& info) {
                             const SizingCase& c = info.param;
                             return testing::caseName(formatDouble(c.rate)) + "_Hz_" +
                                    std::to_string(c.bytesPerFrame) + "_bytes_" +
                                    testing::caseName(formatDouble(c.duration)) + "_s";
                         });

TEST(AudioBufferTest, ChunkShorterThanOneFrameIsRaisedToOneFrameWithANotice) {
    testing::LoggerCapture capture;
    // 48000 × 0.000001 is 0.048 frames, which truncates to none; a chunk of zero bytes could never
    // use up the buffer.
    auto buffer = AudioBuffer::create(format(48000.0, 8), 1e-6);
    ASSERT_TRUE(buffer.hasValue());
    EXPECT_EQ(buffer->bytesPerChunk(), 8);
    const auto notices =
        capture->linesWithMessage("Chunk duration is shorter than one frame, using one frame per chunk");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].value("chunk_duration"), "1e-06");
    EXPECT_EQ(notices[0].value("sample_rate"), "48000.0");

    // 20 bytes hold two chunks of 8, and the last 4 wait for more data.
    const auto bytes = sequence(20);
    buffer->append(bytes.data(), 20);
    EXPECT_EQ(drain(*buffer).size(), 2u);
    EXPECT_EQ(buffer->availableBytes(), 4);
}

TEST(AudioBufferTest, RefusesFormatsThatCannotMakeAWorkingRing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A rate of 0.5 truncates to 0 and would give a ring without bytes, 1e300 gives a size that no
    // 64-bit integer holds, and a chunk of 10.5 s could never fit into a ring of ten seconds.
    const struct {
        hal::AudioStreamBasicDescription format;
        double duration;
    } cases[] = {
        {format(48000.0, 0), 0.2}, {format(0.5, 8), 0.2},      {format(nan, 8), 0.2},
        {format(inf, 8), 0.2},     {format(-48000.0, 8), 0.2}, {format(1e300, 8), 0.2},
        {format(48000.0, 8), 0.0}, {format(48000.0, 8), -1.0}, {format(48000.0, 8), nan},
        {format(48000.0, 8), inf}, {format(48000.0, 8), 10.5},
    };
    for (const auto& c : cases) {
        auto buffer = AudioBuffer::create(c.format, c.duration);
        EXPECT_FALSE(buffer.hasValue()) << c.format.mSampleRate << " Hz, " << c.format.mBytesPerFrame
                                        << " bytes per frame, " << c.duration << " s";
        // The error is read only when there is one, so a format accepted by mistake fails the
        // check above and the loop goes on to the next case.
        if (!buffer) {
            EXPECT_FALSE(buffer.error().empty());
        }
    }
}

TEST(AudioBufferTest, ExactChunkIsHandedOutInPlace) {
    auto buffer = AudioBuffer::create(format(48000.0, 8), 0.2);
    ASSERT_TRUE(buffer.hasValue());
    const auto bytes = sequence(76800);
    buffer->append(bytes.data(), 76800);
    const auto chunks = drain(*buffer);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].inPlace);
    EXPECT_EQ(chunks[0].bytes, bytes);
    EXPECT_EQ(buffer->availableBytes(), 0);
}

// The device hands over a chunk at a time: an emptied ring starts again at its beginning, so the
// same pages serve every chunk instead of ten seconds of them passing through memory.
TEST(AudioBufferTest, AnEmptiedRingStartsAgainAtItsBeginning) {
    auto buffer = AudioBuffer::create(format(48000.0, 8), 0.2);
    ASSERT_TRUE(buffer.hasValue());
    for (std::uint8_t round = 0; round < 3; ++round) {
        // Each round starts one value higher, so every byte differs from the round before and
        // stale ring contents would show. Without the return to the beginning, the indexes would
        // stand at 76800 after the first round.
        const auto bytes = sequence(76800, round);
        buffer->append(bytes.data(), 76800);
        const auto chunks = drain(*buffer);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_TRUE(chunks[0].inPlace);
        EXPECT_EQ(chunks[0].bytes, bytes);
        EXPECT_EQ(buffer->readIndex(), 0);
        EXPECT_EQ(buffer->writeIndex(), 0);
    }
}

// 1 Hz, 1 byte per frame, 4 s chunks: a ring of 10 bytes and chunks of 4.
TEST(AudioBufferTest, BlockAndChunkWrapPastTheRingsEnd) {
    auto buffer = AudioBuffer::create(format(1.0, 1), 4.0);
    ASSERT_TRUE(buffer.hasValue());
    // Two chunks out, one byte (108) left at the ring's ninth place.
    const auto first = sequence(9, 100);
    buffer->append(first.data(), 9);
    // The ring is not empty after this, so the indexes stay where they are instead of going back
    // to 0; the steps below depend on that.
    ASSERT_EQ(drain(*buffer).size(), 2u);
    ASSERT_EQ(buffer->readIndex(), 8);
    ASSERT_EQ(buffer->writeIndex(), 9);

    const auto block = sequence(5, 1);  // 1..5
    buffer->append(block.data(), 5);
    // Byte 1 goes to place 9 and bytes 2 to 5 go to places 0 to 3, so the write index is (9 + 5)
    // mod 10 = 4. The byte left over and these five make 6 available.
    EXPECT_EQ(buffer->writeIndex(), 4);
    EXPECT_EQ(buffer->availableBytes(), 6);
    const std::uint8_t* ring = buffer->ringStorage();
    EXPECT_EQ((std::vector<std::uint8_t>{ring[9], ring[0], ring[1], ring[2], ring[3]}), block);

    const auto chunks = drain(*buffer);
    ASSERT_EQ(chunks.size(), 1u);
    // The chunk covers places 8, 9, 0 and 1, which are not adjacent in memory, so it has to be
    // joined in a copy. The read index moves to (8 + 4) mod 10 = 2, with bytes 4 and 5 still to
    // come.
    EXPECT_FALSE(chunks[0].inPlace);
    EXPECT_EQ(chunks[0].bytes, (std::vector<std::uint8_t>{108, 1, 2, 3}));
    EXPECT_EQ(buffer->readIndex(), 2);
    EXPECT_EQ(buffer->availableBytes(), 2);
}

TEST(AudioBufferTest, ChunkEndingAtTheRingsEndIsNotCopiedAndIndexesReturnToZero) {
    auto buffer = AudioBuffer::create(format(1.0, 1), 5.0);  // ring 10, chunk 5
    ASSERT_TRUE(buffer.hasValue());
    const auto bytes = sequence(10);
    buffer->append(bytes.data(), 10);
    // A full ring has equal indexes, just as an empty one does, so the indexes alone cannot tell
    // the two apart. The second chunk ends at place 9, the last one, and needs no joining.
    EXPECT_EQ(buffer->writeIndex(), 0);
    const auto chunks = drain(*buffer);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_TRUE(chunks[0].inPlace);
    EXPECT_TRUE(chunks[1].inPlace);
    EXPECT_EQ(buffer->readIndex(), 0);
}

TEST(AudioBufferTest, AppendFillingTheRingExactlyIsAcceptedOneByteMoreIsRefusedWhole) {
    testing::LoggerCapture capture;
    auto buffer = AudioBuffer::create(format(1.0, 1), 4.0);
    ASSERT_TRUE(buffer.hasValue());
    const auto bytes = sequence(11);
    buffer->append(bytes.data(), 3);
    buffer->append(bytes.data(), 8);  // 3 + 8 = 11 > 10
    // No part of the refused block is kept: storing the 7 bytes that fit would cut the stream in
    // the middle of a block.
    EXPECT_EQ(buffer->availableBytes(), 3);
    EXPECT_EQ(buffer->writeIndex(), 3);
    const auto overflow = capture->linesWithMessage("Audio buffer overflow");
    ASSERT_EQ(overflow.size(), 1u);
    EXPECT_EQ(overflow[0].type, MessageType::error);
    EXPECT_EQ(overflow[0].value("requested"), "8");
    EXPECT_EQ(overflow[0].value("available"), "7");

    buffer->append(bytes.data(), 7);
    EXPECT_EQ(buffer->availableBytes(), 10);
    // Still just the overflow line, so filling the ring to its last byte is not reported.
    EXPECT_EQ(capture->lines().size(), 1u);
}

TEST(AudioBufferTest, NegativeCountIsLoggedAndZeroCountIsIgnored) {
    testing::LoggerCapture capture;
    auto buffer = AudioBuffer::create(format(1.0, 1), 4.0);
    ASSERT_TRUE(buffer.hasValue());
    const auto bytes = sequence(5);
    buffer->append(bytes.data(), 5);
    buffer->append(bytes.data(), -3);
    buffer->append(bytes.data(), 0);
    EXPECT_EQ(buffer->availableBytes(), 5);
    EXPECT_EQ(buffer->writeIndex(), 5);
    EXPECT_EQ(buffer->readIndex(), 0);
    const auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Audio buffer append called with negative count");
    EXPECT_EQ(lines[0].type, MessageType::error);
    EXPECT_EQ(lines[0].value("count"), "-3");
}

// Blocks of any size, drained at random moments, come out as the same byte stream cut into
// chunks, with at most one partial chunk left behind.
TEST(AudioBufferTest, ArbitraryBlocksComeOutAsTheSameStreamInWholeChunks) {
    testing::LoggerCapture capture;
    // 37 frames of 4 bytes make 148. The ring is no multiple of that, so chunks meet its end at
    // varying places and some have to be joined.
    auto buffer = AudioBuffer::create(format(100.0, 4), 0.37);  // ring 4000, chunk 148
    ASSERT_TRUE(buffer.hasValue());
    ASSERT_EQ(buffer->bytesPerChunk(), 148);
    // The fixed seed makes the generator give the same numbers in each run, though how the
    // distribution maps them to sizes is up to the standard library.
    std::mt19937 random(7);
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 5000; ++i) {
        // A size of 0 can come up, and the pointer passed to append may then be null.
        const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 600)(random);
        std::vector<std::uint8_t> block(size);
        for (auto& b : block) {
            b = static_cast<std::uint8_t>(random());
        }
        buffer->append(block.data(), static_cast<std::int64_t>(size));
        in.insert(in.end(), block.begin(), block.end());
        // Drain at random moments, and always before the ring could overflow.
        if (random() % 3 == 0 || buffer->availableBytes() > buffer->maxBufferSize() - 600) {
            // Without a drain at most 3400 bytes stay behind, so the next block, at most 600,
            // still fits into the 4000.
            for (const auto& chunk : drain(*buffer)) {
                out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
            }
            // A drain takes every whole chunk, so what stays behind is shorter than one.
            ASSERT_LT(buffer->availableBytes(), buffer->bytesPerChunk());
        }
    }
    for (const auto& chunk : drain(*buffer)) {
        out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    // Must hold before the comparison below, which reads as many bytes from in as out has and
    // would run past its end if out were longer.
    ASSERT_EQ(out.size() + static_cast<std::size_t>(buffer->availableBytes()), in.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    EXPECT_EQ(out.size() % 148, 0u);
    // A refused block would have been logged, so an empty log means that each one was taken.
    EXPECT_TRUE(capture->lines().empty());
}

}  // namespace
}  // namespace tavrin
