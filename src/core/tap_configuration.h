#pragma once

// Which processes the system-audio tap listens to, whether they are muted while tapped, and whether
// the tap mixes down to one channel.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/tap_mute_behavior.h"

namespace tavrin {

class TapConfiguration {
  public:
    // isExclusive false: the tap takes only the listed processes; true: every process but the
    // listed ones, so an empty list with true takes them all. The list keeps its order and its
    // duplicates.
    //
    // `applications` (bundle identifiers, as the process list gives them) are listed beside the
    // processes: every process of those applications, now and later, counts as listed.
    TapConfiguration(std::vector<std::int32_t> processes, TapMuteBehavior muteBehavior, bool isExclusive,
                     bool isMono, std::vector<std::string> applications = {})
        : processes_(std::move(processes)),
          muteBehavior_(muteBehavior),
          isExclusive_(isExclusive),
          isMono_(isMono),
          applications_(std::move(applications)) {}

    const std::vector<std::int32_t>& processes() const { return processes_; }
    const std::vector<std::string>& applications() const { return applications_; }
    TapMuteBehavior muteBehavior() const { return muteBehavior_; }
    bool isExclusive() const { return isExclusive_; }
    bool isMono() const { return isMono_; }

    friend bool operator==(const TapConfiguration&, const TapConfiguration&) = default;

  private:
    std::vector<std::int32_t> processes_;
    TapMuteBehavior muteBehavior_;
    bool isExclusive_;
    bool isMono_;
    std::vector<std::string> applications_;
};

}  // namespace tavrin
