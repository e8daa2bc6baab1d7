#pragma once

// The list commands: the audio process list as one compact JSON line on standard output, once
// or again whenever it changes.

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/audio_process_list.h"

namespace tavrin {

class ProcessListCommand {
  public:
    // A fresh enumeration (AudioProcessLister::list in the binary).
    using ListSource = std::function<std::vector<AudioProcessInfo>()>;
    // Sleeps for the given seconds; false ends the watch loop (only tests stop it).
    using Sleeper = std::function<bool(double seconds)>;

    static constexpr const char* kFallbackText = "{\"sources\":[]}";

    explicit ProcessListCommand(ListSource source, int outputFd = STDOUT_FILENO, Sleeper sleeper = sleepFor);

    // The compact JSON text of the current list, without line feed. Never fails: when the list
    // cannot be encoded the error is logged and the text of an empty list stands in.
    std::string encoded() const;

    // Writes one line; 0, or 1 when standard output cannot take it.
    int runOnce() const;

    // Writes the list at once, then again after each poll whose text differs from the last line
    // written. Polls every intervalMs milliseconds, at least every 0.1 seconds. Returns 1 when
    // standard output cannot take a line, 0 when the sleeper ends the loop.
    int watch(std::int64_t intervalMs) const;

    // The seconds between polls for an interval in milliseconds: never below 0.1.
    static double pollInterval(std::int64_t intervalMs);

    // Sleeps on the calling thread; always true.
    static bool sleepFor(double seconds);

  private:
    bool writeLine(const std::string& text) const;

    ListSource source_;
    int outputFd_;
    Sleeper sleeper_;
};

// The JSON text of a list: compact, keys in declaration order, bytes that are not valid UTF-8
// replaced by U+FFFD. The same list always gives the same text.
std::string encodeProcessList(const AudioProcessList& list);

}  // namespace tavrin
