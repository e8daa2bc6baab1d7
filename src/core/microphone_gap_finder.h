#pragma once

// Finds the stretches in which the microphone's channel held silence because no microphone
// carried into it, to the frame. Fed the facts of each cycle on the capturing thread: how many
// frames it brought, where the microphone's channel had sound in it, and whether the graph says
// that a microphone's links carry now. It keeps no clock and allocates nothing.
//
// The graph's word comes late: the server stops (or starts) carrying a link between two cycles
// and tells its clients afterwards. So the stretch is the silence around the word: it begins with
// the silence under way when "not carrying" came (looked for at most `look` frames back; when the
// word comes before the links' last sound, with the silence after it), and ends at the first
// sound after "carrying" came (or before it, when the sound came first), or at the word when the
// microphone that came back stays silent for `look` frames. A microphone whose own sound is
// exactly zero next to the stretch gives at most `look` frames of it to the stretch, which the
// host hears as silence either way.
//
//   MicrophoneGapFinder finder(24000);
//   if (auto gap = finder.cycle({frames, soundFrom, soundTo}, carrying)) { /* *gap frames ended */ }

#include <cstdint>
#include <optional>

namespace tavrin {

class MicrophoneGapFinder {
  public:
    // `look`: frames, the longest the graph's word may come after the change it tells.
    explicit MicrophoneGapFinder(std::uint64_t look) : look_(look) {}

    // A cycle of `frames` frames whose microphone channel had sound (a sample not zero) from frame
    // `soundFrom` up to `soundTo` (none when they are equal).
    struct Cycle {
        std::uint64_t frames = 0;
        std::uint64_t soundFrom = 0;
        std::uint64_t soundTo = 0;
    };
    // The frames of a stretch that ended with this cycle, if one did.
    std::optional<std::uint64_t> cycle(const Cycle& cycle, bool carrying);
    // The frames of the stretch under way, counted to the end of the last cycle; none when the
    // microphone carries (or the stretch has not begun in the channel yet).
    std::optional<std::uint64_t> open() const;
    // Forgets everything: the next cycle is the first.
    void reset() { *this = MicrophoneGapFinder(look_); }

  private:
    enum class Phase { carrying, missing, returning };
    // Ends the stretch at `at`: its frames, none when it never began.
    std::optional<std::uint64_t> close(std::uint64_t at);

    std::uint64_t look_;
    std::uint64_t position_ = 0;  // frames of every cycle so far
    Phase phase_ = Phase::carrying;
    std::optional<std::uint64_t> silentSince_;  // where the silent run under way began
    std::uint64_t missingAt_ = 0;               // where the graph said it no longer carries
    std::uint64_t returningAt_ = 0;             // where the graph said it carries again
    std::optional<std::uint64_t> start_;        // where the stretch began in the channel
    std::optional<std::uint64_t> soundAt_;      // the first sound after it began
};

}  // namespace tavrin
