#include "platform/pipewire/missed_cycle_counter.h"

namespace tavrin::pipewire {

namespace {

// A jump this long or longer is a clock that started again, not missed cycles.
constexpr double kLongestMissSeconds = 10;

}  // namespace

double MissedCycleCounter::cycle(const GraphClock& clock) {
    const bool sameClock = known_ && clock.id == last_.id && clock.rateNum == last_.rateNum &&
                           clock.rateDenom == last_.rateDenom && clock.rateDenom != 0;
    const std::uint64_t expected = last_.position + last_.duration;
    double missed = 0;
    if (sameClock && clock.position > expected) {
        const double seconds =
            static_cast<double>(clock.position - expected) * clock.rateNum / clock.rateDenom;
        missed = seconds < kLongestMissSeconds ? seconds : 0;
    }
    known_ = true;
    last_ = clock;
    return missed;
}

}  // namespace tavrin::pipewire
