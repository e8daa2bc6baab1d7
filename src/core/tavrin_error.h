#pragma once

// The failures of the capture engine. Each case's plain description is its name, followed by its
// value in parentheses when it carries one: "deviceStartFailed(-50)",
// "pidTranslationFailed([1234, 5678])", "deviceFormatUnavailable(81)".

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

class TavrinError {
  public:
    enum class Kind {
        tapCreationFailed,
        aggregateDeviceCreationFailed,
        tapAssignmentFailed,
        pidTranslationFailed,
        deviceFormatUnavailable,
        ioProcCreationFailed,
        deviceStartFailed,
    };

    static TavrinError tapCreationFailed(std::int32_t status) { return {Kind::tapCreationFailed, status}; }
    static TavrinError aggregateDeviceCreationFailed(std::int32_t status) {
        return {Kind::aggregateDeviceCreationFailed, status};
    }
    static TavrinError tapAssignmentFailed(std::int32_t status) {
        return {Kind::tapAssignmentFailed, status};
    }
    static TavrinError pidTranslationFailed(std::vector<std::int32_t> failedPids);
    static TavrinError deviceFormatUnavailable(std::uint32_t deviceID);
    static TavrinError ioProcCreationFailed(std::int32_t status) {
        return {Kind::ioProcCreationFailed, status};
    }
    static TavrinError deviceStartFailed(std::int32_t status) { return {Kind::deviceStartFailed, status}; }

    Kind kind() const { return kind_; }
    // The HAL status of the status-carrying cases; 0 for the others.
    std::int32_t status() const { return status_; }
    // The failed process IDs of pidTranslationFailed, in the order given; empty for the others.
    const std::vector<std::int32_t>& failedPids() const { return failedPids_; }
    // The device of deviceFormatUnavailable; 0 for the others.
    std::uint32_t deviceID() const { return deviceID_; }

    std::string description() const;

    friend bool operator==(const TavrinError&, const TavrinError&) = default;

  private:
    TavrinError(Kind kind, std::int32_t status) : kind_(kind), status_(status) {}

    Kind kind_;
    std::int32_t status_ = 0;
    std::vector<std::int32_t> failedPids_;
    std::uint32_t deviceID_ = 0;
};

}  // namespace tavrin
