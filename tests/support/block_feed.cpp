/*
 * Plays a script's blocks to a sink on a thread of its own while other threads start, stop, extend
 * or inspect the feed. One mutex guards the queue, the flags and the count, and the running loop
 * gives it up only in its condition waits. Other threads take it through OutsideLock, whose
 * counter makes the loop pause after a block until they have had their turn.
 */
#include "support/block_feed.h"

#include <algorithm>

namespace tavrin::testing {

// The feed's lock as taken by any thread but the feed's own: it announces itself so that the feed
// yields, and wakes the feed again when it lets go.
class BlockFeed::OutsideLock {
  public:
    explicit OutsideLock(const BlockFeed& feed) : feed_(feed), lock_(feed.mutex_, std::defer_lock) { lock(); }
    ~OutsideLock() { unlock(); }
    OutsideLock(const OutsideLock&) = delete;
    OutsideLock& operator=(const OutsideLock&) = delete;

    void lock() {
        // The count drops only once the mutex is held, so a thread blocked here stays counted
        // until it is in.
        feed_.outsiders_.fetch_add(1);
        lock_.lock();
        feed_.outsiders_.fetch_sub(1);
    }
    void unlock() {
        if (lock_.owns_lock()) {
            lock_.unlock();
            feed_.wake_.notify_all();
        }
    }

  private:
    const BlockFeed& feed_;
    std::unique_lock<std::mutex> lock_;
};

BlockFeed::BlockFeed(const DeviceScript& script, Sink sink)
    : sink_(std::move(sink)), interval_(script.blockInterval), repeat_(script.repeatBlocks) {
    if (repeat_) {
        repeated_ = script.blocks;
    } else {
        queue_.assign(script.blocks.begin(), script.blocks.end());
    }
}

BlockFeed::~BlockFeed() {
    stop();
    if (thread_.joinable()) {
        thread_.join();  // one that stopped itself from the sink
    }
}

void BlockFeed::start() {
    OutsideLock lock(*this);
    if (running_) {
        return;
    }
    std::thread previous = std::move(thread_);
    if (previous.joinable()) {
        // The old thread needs the mutex to leave its loop, so the lock is let go around the join;
        // joining with it held would deadlock.
        stopRequested_ = true;
        wake_.notify_all();
        lock.unlock();
        previous.join();
        lock.lock();
    }
    stopRequested_ = false;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void BlockFeed::stop() {
    // Inside the sink this thread already holds the mutex, and it cannot join itself.
    if (onFeedThread()) {
        // The loop sees the request once the sink returns; the thread is joined by the next start or
        // the destructor.
        stopRequested_ = true;
        running_ = false;
        return;
    }
    std::thread finished;
    {
        OutsideLock lock(*this);
        stopRequested_ = true;
        running_ = false;
        wake_.notify_all();
        finished = std::move(thread_);
    }
    if (finished.joinable()) {
        finished.join();
    }
}

void BlockFeed::whileIdle(const std::function<void()>& change) {
    if (onFeedThread()) {
        change();
        return;
    }
    // The change runs with the mutex held, so it must not call queue(), delivered() or anything
    // else that locks.
    OutsideLock lock(*this);
    change();
}

void BlockFeed::queue(std::vector<IOBlock> blocks) {
    OutsideLock lock(*this);
    for (auto& block : blocks) {
        if (repeat_) {
            repeated_.push_back(std::move(block));
        } else {
            queue_.push_back(std::move(block));
        }
    }
    wake_.notify_all();
}

std::size_t BlockFeed::delivered() const {
    OutsideLock lock(*this);
    return delivered_;
}

bool BlockFeed::isRunning() const {
    OutsideLock lock(*this);
    return running_;
}

void BlockFeed::run() {
    threadID_.store(std::this_thread::get_id());
    std::unique_lock lock(mutex_);
    auto next = std::chrono::steady_clock::now();
    while (!stopRequested_) {
        if (interval_.count() > 0 && wake_.wait_until(lock, next, [this] { return stopRequested_; })) {
            break;
        }
        wake_.wait(lock, [this] { return stopRequested_ || hasBlock(); });
        if (stopRequested_) {
            break;
        }
        IOBlock taken;
        const IOBlock* block = &taken;
        if (repeat_) {
            block = &repeated_[repeatIndex_];
            // The index wraps before the sink runs: with three blocks it goes 0, 1, 2, 0.
            repeatIndex_ = (repeatIndex_ + 1) % repeated_.size();
        } else {
            taken = std::move(queue_.front());
            queue_.pop_front();
        }
        sink_(*block);
        ++delivered_;
        wake_.wait(lock, [this] { return outsiders_.load() == 0 || stopRequested_; });
        if (interval_.count() > 0) {
            // A late feed does not catch up in a burst. With a 10 ms interval, a block due at 0
            // whose sink returns at 25 ms makes the next one due at 25, not 10.
            next = std::max(next + interval_, std::chrono::steady_clock::now());
        }
    }
    threadID_.store(std::thread::id());
}

}  // namespace tavrin::testing
