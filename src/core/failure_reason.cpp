#include "core/failure_reason.h"

#include <utility>

namespace tavrin {

namespace {

struct Noted {
    hal::OSStatus status = hal::kAudioHardwareNoError;
    std::string reason;
};
// Each thread asks its own questions: a reason belongs to the thread whose call failed.
thread_local std::optional<Noted> noted;

}  // namespace

void FailureReason::set(hal::OSStatus status, std::string reason) {
    noted = Noted{status, std::move(reason)};
}

void FailureReason::clear() {
    noted.reset();
}

std::optional<std::string> FailureReason::of(hal::OSStatus status) {
    if (!noted || noted->status != status || noted->reason.empty()) {
        return std::nullopt;
    }
    return noted->reason;
}

LogContext statusContext(hal::OSStatus status) {
    LogContext context{{"status", std::to_string(status)}};
    if (auto reason = FailureReason::of(status)) {
        context.emplace_back("reason", std::move(*reason));
    }
    return context;
}

}  // namespace tavrin
