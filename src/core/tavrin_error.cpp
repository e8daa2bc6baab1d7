/*
 * Makes the two failures that carry something other than a status, and turns a failure of any kind
 * into text. Both factories pass 0 as the status and then fill the one field their kind uses, so
 * the remaining fields keep their defaults and equality depends on the kind and that field.
 */
#include "core/tavrin_error.h"

#include "util/text_format.h"

namespace tavrin {

TavrinError TavrinError::pidTranslationFailed(std::vector<std::int32_t> failedPids) {
    TavrinError error(Kind::pidTranslationFailed, 0);
    error.failedPids_ = std::move(failedPids);
    return error;
}

TavrinError TavrinError::deviceFormatUnavailable(std::uint32_t deviceID) {
    TavrinError error(Kind::deviceFormatUnavailable, 0);
    error.deviceID_ = deviceID;
    return error;
}

std::string TavrinError::description() const {
    const auto withStatus = [this](const char* name) {
        return std::string(name) + "(" + std::to_string(status_) + ")";
    };
    switch (kind_) {
        case Kind::tapCreationFailed:
            return withStatus("tapCreationFailed");
        case Kind::aggregateDeviceCreationFailed:
            return withStatus("aggregateDeviceCreationFailed");
        case Kind::tapAssignmentFailed:
            return withStatus("tapAssignmentFailed");
        case Kind::pidTranslationFailed:
            return "pidTranslationFailed(" + formatList(failedPids_) + ")";
        case Kind::deviceFormatUnavailable:
            return "deviceFormatUnavailable(" + std::to_string(deviceID_) + ")";
        case Kind::ioProcCreationFailed:
            return withStatus("ioProcCreationFailed");
        case Kind::deviceStartFailed:
            return withStatus("deviceStartFailed");
    }
    // Each case above returns, so only a kind_ outside the listed enumerators gets here.
    return "unknown";
}

}  // namespace tavrin
