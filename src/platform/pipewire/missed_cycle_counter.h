#pragma once

// Counts the graph cycles that went by without the capture node. In every cycle that runs the
// node, the graph's clock stands where the cycle before it ended (its position plus its duration),
// unless the graph went through cycles without the node: it was not ready in time on a loaded
// machine, and the graph went on. What was played in those cycles never reaches the capture.
//
// The count is exact, however long the node was left out (its data thread held up on a loaded
// machine). A driver counts only the cycles it runs, so a server that stops altogether shows no
// jump: that stall is told by the capture's arrival times. A clock that changes (another driver,
// another rate) is followed from where it stands, and so is a jump of ten seconds or more, which
// is no missed cycles but a clock that started again.

#include <cstdint>

namespace tavrin::pipewire {

// The graph clock as a cycle finds it (spa_io_clock): its position and the cycle's length in
// ticks of rateNum/rateDenom seconds.
struct GraphClock {
    std::uint32_t id = 0;
    std::uint64_t position = 0;
    std::uint64_t duration = 0;
    std::uint32_t rateNum = 1;
    std::uint32_t rateDenom = 0;
};

class MissedCycleCounter {
  public:
    // The seconds of audio that went by without the node just before this cycle; 0 for the first
    // cycle, one on another clock, or a jump that is not missed cycles.
    double cycle(const GraphClock& clock);
    // The node stopped taking part: the next cycle starts the count afresh.
    void reset() { known_ = false; }

  private:
    bool known_ = false;
    GraphClock last_;
};

}  // namespace tavrin::pipewire
