#pragma once

// A lock-free ring for one producer thread and one consumer thread. The storage is allocated once,
// by the constructor; writing and reading never allocate, lock or make a system call, so the
// producer may be a real-time audio thread. Items that do not fit are refused, never overwritten:
// the writer learns how many went in and decides what to do with the rest.
//
// Memory is touched only as it is used: the storage is left uninitialised, and once the consumer
// has taken everything, the producer's next items go to the storage's beginning again. A consumer
// that keeps up therefore keeps only the first few pages of a large ring resident; the rest is
// touched only when the consumer falls behind.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace tavrin {

template <typename T>
class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    // What the consumer may read: the oldest items first, in at most two pieces (the second one
    // starts at the ring's beginning when the readable items wrap past its end).
    struct Readable {
        std::span<const T> first;
        std::span<const T> second;
        std::size_t size() const { return first.size() + second.size(); }
    };

    // Holds `capacity` items (at least one).
    explicit SpscRing(std::size_t capacity)
        : capacity_(std::max<std::size_t>(capacity, 1)),
          storage_(std::make_unique_for_overwrite<T[]>(capacity_)) {}
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    std::size_t capacity() const { return capacity_; }

    // Producer: copies in as many of the `count` items as fit, oldest first, and returns how many.
    std::size_t write(const T* items, std::size_t count) {
        return produce(count, [items](std::span<T> destination, std::size_t filled) {
            std::memcpy(destination.data(), items + filled, destination.size() * sizeof(T));
        });
    }

    // Producer: has `fill(destination, filled)` write up to `count` items in place, oldest first,
    // in at most two pieces (`filled` counts the items written by the pieces before), and returns
    // how many there was room for. The same as write() for items made on the fly.
    template <typename Fill>
    std::size_t produce(std::size_t count, Fill&& fill) {
        const std::size_t written = written_.load(std::memory_order_relaxed);
        const std::size_t read = read_.load(std::memory_order_acquire);
        const std::size_t accepted = std::min(count, capacity_ - (written - read));
        if (accepted == 0) {
            return 0;
        }
        if (written == read) {
            // The consumer has taken everything (and reads no item until `written_` grows, which
            // publishes this too): start again at the beginning of the storage.
            shift_.store((capacity_ - written % capacity_) % capacity_, std::memory_order_relaxed);
        }
        const std::size_t at = (written + shift_.load(std::memory_order_relaxed)) % capacity_;
        const std::size_t untilEnd = std::min(accepted, capacity_ - at);
        fill(std::span<T>(storage_.get() + at, untilEnd), std::size_t{0});
        if (accepted > untilEnd) {
            fill(std::span<T>(storage_.get(), accepted - untilEnd), untilEnd);
        }
        written_.store(written + accepted, std::memory_order_release);
        return accepted;
    }

    // Either side: how many items are stored right now (a snapshot).
    std::size_t size() const {
        const std::size_t read = read_.load(std::memory_order_acquire);
        return written_.load(std::memory_order_acquire) - read;
    }

    // Consumer: the items stored, in place. They stay valid until consume() releases them.
    Readable readable() const {
        const std::size_t read = read_.load(std::memory_order_relaxed);
        const std::size_t count = written_.load(std::memory_order_acquire) - read;
        // Changes only while the ring is empty, before the items that `written_` publishes.
        const std::size_t at = (read + shift_.load(std::memory_order_relaxed)) % capacity_;
        const std::size_t untilEnd = std::min(count, capacity_ - at);
        return {std::span<const T>(storage_.get() + at, untilEnd),
                std::span<const T>(storage_.get(), count - untilEnd)};
    }

    // Consumer: releases the oldest `count` items (at most what readable() showed) to the producer.
    void consume(std::size_t count) {
        read_.store(read_.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

  private:
    const std::size_t capacity_;
    std::unique_ptr<T[]> storage_;
    // Items ever written and ever read; their difference is the fill. Each has a single writer,
    // and they sit on separate cache lines so that the two threads do not share one.
    alignas(64) std::atomic<std::size_t> written_{0};
    // Added to a count to find its place in the storage; set by the producer when the ring is empty.
    std::atomic<std::size_t> shift_{0};
    alignas(64) std::atomic<std::size_t> read_{0};
};

}  // namespace tavrin
