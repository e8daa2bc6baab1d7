#pragma once

// The I/O thread of a scripted device: while started, it hands the script's blocks in order to a
// sink, paced as the script says, and counts what it delivered. Its lock is held while the sink
// runs, so whoever changes what the sink reads does so through whileIdle().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/device_script.h"

namespace tavrin::testing {

class BlockFeed {
  public:
    using Sink = std::function<void(const IOBlock&)>;

    BlockFeed(const DeviceScript& script, Sink sink);
    ~BlockFeed();  // stops
    BlockFeed(const BlockFeed&) = delete;
    BlockFeed& operator=(const BlockFeed&) = delete;

    // Starts the thread unless it runs; a thread that stopped itself from the sink is joined first.
    // Not from the sink.
    void start();
    // Returns once the sink is not running and will not be called again. From the sink, the thread
    // ends once the sink returns.
    void stop();
    // Runs `change` while the sink is not running (at once when called from the sink).
    void whileIdle(const std::function<void()>& change);
    // Appends blocks (to the cycle, when repeating); a running thread picks them up.
    void queue(std::vector<IOBlock> blocks);

    // Blocks handed to the sink so far (a block counts once the sink returned).
    std::size_t delivered() const;
    bool isRunning() const;
    bool onFeedThread() const { return threadID_.load() == std::this_thread::get_id(); }

  private:
    class OutsideLock;

    void run();
    bool hasBlock() const { return repeat_ ? !repeated_.empty() : !queue_.empty(); }

    const Sink sink_;
    const std::chrono::microseconds interval_;
    const bool repeat_;

    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    // Threads waiting for the lock: a thread delivering as fast as it can lets them in between
    // blocks rather than starving them.
    mutable std::atomic<int> outsiders_{0};
    std::deque<IOBlock> queue_;
    std::vector<IOBlock> repeated_;  // the blocks cycled through when repeating
    std::size_t repeatIndex_ = 0;
    std::size_t delivered_ = 0;
    bool running_ = false;
    bool stopRequested_ = false;
    std::thread thread_;
    std::atomic<std::thread::id> threadID_{};
};

}  // namespace tavrin::testing
