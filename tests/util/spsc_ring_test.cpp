#include "util/spsc_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

std::vector<int> contents(const SpscRing<int>& ring) {
    const auto readable = ring.readable();
    std::vector<int> items(readable.first.begin(), readable.first.end());
    items.insert(items.end(), readable.second.begin(), readable.second.end());
    return items;
}

TEST(SpscRingTest, RefusesWhatDoesNotFitAndKeepsWhatIsStored) {
    SpscRing<int> ring(5);
    const int items[] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(ring.write(items, 3), 3u);
    EXPECT_EQ(ring.write(items + 3, 4), 2u) << "only two of four fit";
    EXPECT_EQ(ring.write(items + 5, 2), 0u) << "a full ring takes nothing";
    EXPECT_EQ(contents(ring), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ring.size(), 5u);
}

TEST(SpscRingTest, ItemsWrappingPastTheEndComeOutInTwoPiecesInOrder) {
    SpscRing<int> ring(4);
    const int first[] = {1, 2, 3};
    ASSERT_EQ(ring.write(first, 3), 3u);
    ring.consume(2);
    const int more[] = {4, 5, 6};
    ASSERT_EQ(ring.write(more, 3), 3u);
    const auto readable = ring.readable();
    EXPECT_EQ(readable.first.size(), 2u);  // 3 and 4, up to the end of the storage
    EXPECT_EQ(readable.second.size(), 2u);
    EXPECT_EQ(contents(ring), (std::vector<int>{3, 4, 5, 6}));
    ring.consume(4);
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.readable().size(), 0u);
}

// Items made in place: the filler sees the pieces in order with the count filled before each, and
// is offered no more room than there is.
TEST(SpscRingTest, ItemsMadeInPlaceWrapAndAreCutToTheRoomLeft) {
    SpscRing<int> ring(4);
    const int first[] = {1, 2, 3};
    ASSERT_EQ(ring.write(first, 3), 3u);
    ring.consume(2);
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // (filled before, size)
    const auto made = ring.produce(5, [&](std::span<int> destination, std::size_t filled) {
        pieces.emplace_back(filled, destination.size());
        for (std::size_t i = 0; i < destination.size(); ++i) {
            destination[i] = static_cast<int>(10 + filled + i);
        }
    });
    EXPECT_EQ(made, 3u);
    EXPECT_EQ(pieces, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}}));
    EXPECT_EQ(contents(ring), (std::vector<int>{3, 10, 11, 12}));
    EXPECT_EQ(ring.produce(1, [](std::span<int>, std::size_t) { ADD_FAILURE() << "no room was left"; }), 0u);
}

// A consumer that keeps up keeps the ring's writes at the storage's beginning, so a large ring
// touches only its first pages; items still unread stay where they are.
TEST(SpscRingTest, OnceEmptyItStartsAgainAtTheBeginningOfTheStorage) {
    SpscRing<int> ring(8);
    const int items[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(ring.write(items, 5), 5u);
    const int* beginning = ring.readable().first.data();

    ring.consume(4);  // one left: the next items follow it
    ASSERT_EQ(ring.write(items, 2), 2u);
    EXPECT_EQ(ring.readable().first.data(), beginning + 4);
    EXPECT_EQ(contents(ring), (std::vector<int>{5, 1, 2}));

    ring.consume(3);  // empty: the next items go to the beginning
    ASSERT_EQ(ring.write(items + 2, 3), 3u);
    EXPECT_EQ(ring.readable().first.data(), beginning);
    EXPECT_EQ(ring.readable().second.size(), 0u);
    EXPECT_EQ(contents(ring), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(ring.size(), 3u);
}

TEST(SpscRingTest, AZeroCapacityIsRaisedToOneItem) {
    SpscRing<int> ring(0);
    EXPECT_EQ(ring.capacity(), 1u);
    const int one = 7;
    EXPECT_EQ(ring.write(&one, 1), 1u);
    EXPECT_EQ(ring.write(&one, 1), 0u);
}

// A producer and a consumer at full speed with block sizes that do not divide the capacity: every
// item arrives once and in order, and a refused write loses nothing that the producer retries.
TEST(SpscRingRaceTest, ACountingSequenceCrossesIntactBetweenTwoThreads) {
    constexpr std::uint32_t kItems = 2'000'000;
    SpscRing<std::uint32_t> ring(1021);
    std::thread producer([&] {
        std::vector<std::uint32_t> block(97);
        std::uint32_t next = 0;
        std::size_t size = 1;
        while (next < kItems) {
            size = size % block.size() + 1;
            const std::size_t count = std::min<std::size_t>(size, kItems - next);
            for (std::size_t i = 0; i < count; ++i) {
                block[i] = next + static_cast<std::uint32_t>(i);
            }
            next += static_cast<std::uint32_t>(ring.write(block.data(), count));
        }
    });
    std::uint32_t expected = 0;
    bool inOrder = true;
    std::size_t take = 1;
    while (expected < kItems) {
        const auto readable = ring.readable();
        take = take % 211 + 1;
        std::size_t taken = 0;
        for (const auto piece : {readable.first, readable.second}) {
            for (const std::uint32_t item : piece) {
                if (taken == take) {
                    break;
                }
                inOrder = inOrder && item == expected;
                ++expected;
                ++taken;
            }
        }
        ring.consume(taken);
    }
    producer.join();
    EXPECT_TRUE(inOrder) << "an item was lost, doubled or reordered";
    EXPECT_EQ(expected, kItems);
    EXPECT_EQ(ring.size(), 0u);
}

}  // namespace
}  // namespace tavrin
