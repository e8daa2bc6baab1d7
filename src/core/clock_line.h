#pragma once

// A device's clock against the local one, from an audio server's timing reports: at this local
// time the device had handed on this many frames. A report counts only what the device had handed
// on, up to a block behind its position, so the line goes through the foremost report of each
// stretch of two seconds (over the last five minutes), not through the middle of them all. A
// stretch far off the line (a device that stalled, or started late) begins a new line.
//
// A pure class: fed the reports, no clock of its own; nothing is allocated after construction.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin {

class ClockLine {
  public:
    explicit ClockLine(std::uint32_t rate);

    // Forgets every report: another device, or one that started again.
    void reset();
    void observe(std::int64_t localUsec, double position);

    // Whether any report came since the last reset.
    bool reported() const { return reported_; }
    // Whether enough reports came for a line (five stretches).
    bool fitted() const { return fitted_; }
    // The device's position at a local time, on the line (only once fitted).
    double at(std::int64_t localUsec) const;
    // The device's frames per local frame at the nominal rate (1 until fitted), and its standard
    // error.
    double slope() const { return fitted_ ? slope_ : 1.0; }
    double slopeError() const { return fitted_ ? slopeError_ : 0.0; }

  private:
    static constexpr std::int64_t kStretchUsec = 2000000;
    static constexpr std::size_t kStretches = 150;
    static constexpr std::size_t kFewestStretches = 5;
    // Further off its line than this, a device stalled or jumped: its line begins again.
    static constexpr double kJumpSeconds = 0.02;

    void fit();

    std::uint32_t rate_;
    // The foremost report of each finished stretch: seconds since the first report, and position.
    std::vector<double> times_;
    std::vector<double> positions_;
    std::size_t points_ = 0;
    std::size_t next_ = 0;
    bool reported_ = false;
    std::int64_t stretch_ = 0;  // the stretch the reports now fall in
    double foremostTime_ = 0;   // its foremost report so far
    double foremostPosition_ = 0;
    std::int64_t firstUsec_ = 0;
    double firstPosition_ = 0;
    bool fitted_ = false;
    double intercept_ = 0;
    double slope_ = 1;
    double slopeError_ = 0;
};

}  // namespace tavrin
