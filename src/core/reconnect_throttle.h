#pragma once

// When a backend may try to reach its audio server again. After a failed attempt, calls fail at
// once for a while instead of each waiting for a server that is not there; then one attempt is
// made again, so a long-running command (the watch) finds a server that comes back. A run of
// failures is logged once, and a return after one is said once.
//
// Not thread-safe: its owner asks it from one thread at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "output/host_texts.h"
#include "output/tavrin_logger.h"
#include "util/expected.h"
#include "util/function_ref.h"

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

    // One attempt under the throttle, when one may be made now: `open` makes a connection and
    // opens it, or says in words why it cannot. The first failure of a run is logged as no audio
    // server when `report` is set or a connection was made before, and a return after a run of
    // failures is said. Null when no attempt was made or it failed (lastError() says why).
    template <typename Connection>
    std::unique_ptr<Connection> attempt(
        FunctionRef<Expected<std::unique_ptr<Connection>, std::string>()> open, bool report = true) {
        if (!mayAttempt()) {
            return nullptr;
        }
        auto opened = open();
        if (!opened) {
            if (failed() && (report || everConnected_)) {
                logger()->error(texts::kNoAudioServer, {{"error", opened.error()}});
            }
            lastError_ = std::move(opened).error();
            return nullptr;
        }
        if (succeeded()) {
            logger()->info("Connected to the audio server again");
        }
        return std::move(opened).value();
    }
    // The words of the last failed attempt.
    const std::string& lastError() const { return lastError_; }

  private:
    Clock::duration retryAfter_;
    std::optional<Clock::time_point> failedAt_;  // the last failure of the current run
    bool everConnected_ = false;
    std::string lastError_;
};

}  // namespace tavrin
