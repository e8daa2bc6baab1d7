/*
 * Derives the waiting and the log-once answers from one optional time, which a failure sets and a
 * success clears.
 */
#include "core/reconnect_throttle.h"

namespace tavrin {

bool ReconnectThrottle::mayAttempt(Clock::time_point now) const {
    return !failedAt_ || now - *failedAt_ >= retryAfter_;
}

bool ReconnectThrottle::failed(Clock::time_point now) {
    const bool first = !failedAt_;
    failedAt_ = now;
    return first;
}

bool ReconnectThrottle::succeeded() {
    // Worked out before the lines below overwrite both of its inputs.
    const bool again = failedAt_ && everConnected_;
    failedAt_.reset();
    everConnected_ = true;
    return again;
}

}  // namespace tavrin
