#pragma once

// When a backend may try to reach its audio server again. After a failed attempt, calls fail at
// once for a while instead of each waiting for a server that is not there; then one attempt is
// made again, so a long-running command (the watch) finds a server that comes back. A run of
// failures is logged once, and a return after one is said once.
//
// Not thread-safe: its owner asks it from one thread at a time.

#include <chrono>
#include <optional>

namespace tavrin {

class ReconnectThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ReconnectThrottle(Clock::duration retryAfter) : retryAfter_(retryAfter) {}

    // Whether an attempt may be made at `now`: none failed since the last success, or the last
    // failure is at least the retry time old.
    bool mayAttempt(Clock::time_point now = Clock::now()) const;

    // Records a failed attempt, ended at `now`. True when it is the first of a run of failures:
    // the caller logs it, and not the ones after.
    bool failed(Clock::time_point now = Clock::now());

    // Records a successful attempt. True when it ends a run of failures and a connection was made
    // before the run: the caller says that it is connected again.
    bool succeeded();

    // Whether an attempt ever succeeded.
    bool everConnected() const { return everConnected_; }

  private:
    Clock::duration retryAfter_;
    std::optional<Clock::time_point> failedAt_;  // the last failure of the current run
    bool everConnected_ = false;
};

}  // namespace tavrin
