/*
 * Stands in for a real audio backend and forwards each question to the one picked from a table.
 * The calls that need a server go through chosen(), which picks on first use and, after a failure,
 * waits for the throttle before it tries again. Captures are handed out in a wrapper that counts
 * them, and connect() lets go of a backend that lost its server only while that count is zero.
 * selectAudioBackend() decides whether this class is used at all or a named backend is made
 * directly.
 */
#include "core/automatic_audio_backend.h"

#include <chrono>
#include <string>
#include <utility>

#include "core/tracked_capture.h"
#include "output/host_texts.h"
#include "output/tavrin_logger.h"

namespace tavrin {

namespace {

// After no server answered, how long calls fail at once before the table is asked again: a
// capture that waits for its server finds one within a quarter of a second.
constexpr std::chrono::milliseconds kChoiceRetryAfter{250};

}  // namespace

AutomaticAudioBackend::AutomaticAudioBackend(AudioBackendTable table,
                                             std::function<Clock::time_point()> clock)
    : table_(std::move(table)), clock_(std::move(clock)), retry_(kChoiceRetryAfter) {}

// The message is put together from the table at each call, so a caller held off by the throttle
// still gets the full reason.
Error AutomaticAudioBackend::noServer() const {
    return Error{Error::Code::noServer, noAudioServerMessage(table_)};
}

// The pointer stays owned by this object and holds until connect() drops the backend, so callers
// use it within one call and do not keep it.
AudioBackend* AutomaticAudioBackend::chosen() {
    if (chosen_) {
        return chosen_.get();
    }
    // While the throttle holds, the call fails at once without touching the table. With the pause
    // of 250 ms, a call 100 ms after a failure returns null here, and one after 300 ms may ask
    // again.
    if (!retry_.mayAttempt(clock_())) {
        return nullptr;
    }
    BackendChoice choice = chooseBackend(table_);
    if (!choice.backend) {
        // The result of failed() decides whether this failure is logged, which keeps a caller that
        // polls from filling the log.
        if (retry_.failed(clock_())) {
            // What a host can act on first: a library to install, rather than a server to start.
            for (const AudioBackendEntry& entry : table_) {
                // An entry may come without a library check; it then counts as having nothing
                // missing.
                if (std::string missing = entry.libraryError ? entry.libraryError() : ""; !missing.empty()) {
                    logger()->error(texts::kLibraryMissing, {{"backend", entry.name}, {"error", missing}});
                }
            }
            logger()->error(texts::kNoAudioServer, {{"error", noAudioServerMessage(table_)}});
        }
        return nullptr;
    }
    LogContext context = {{"backend", table_[choice.entry].name}};
    if (!choice.reason.empty()) {
        context.emplace_back("reason", choice.reason);
    }
    logger()->debug("Audio backend", context);
    retry_.succeeded();
    chosen_ = std::move(choice.backend);
    return chosen_.get();
}

Expected<void, Error> AutomaticAudioBackend::connect() {
    AudioBackend* backend = chosen();
    if (backend == nullptr) {
        return unexpected(noServer());
    }
    auto connected = backend->connect();
    // An open capture still belongs to this backend, so it is dropped only when none is left. The
    // error is returned in either case; the new choice is made by a later call.
    if (!connected && connected.error().code == Error::Code::noServer && openCaptures_.load() == 0) {
        // Its server went: the next call asks the table again.
        chosen_.reset();
    }
    return connected;
}

std::uint32_t AutomaticAudioBackend::sampleRate() const {
    // Asking for the rate does not trigger a choice: before one is made, the default rate is the
    // answer.
    return chosen_ ? chosen_->sampleRate() : kDefaultSampleRate;
}

Expected<std::vector<pid_t>, Error> AutomaticAudioBackend::processes() {
    AudioBackend* backend = chosen();
    if (backend == nullptr) {
        return unexpected(noServer());
    }
    return backend->processes();
}

Expected<BackendProcess, Error> AutomaticAudioBackend::describe(pid_t pid) {
    AudioBackend* backend = chosen();
    if (backend == nullptr) {
        return unexpected(noServer());
    }
    return backend->describe(pid);
}

Expected<std::vector<BackendProcess>, Error> AutomaticAudioBackend::clientsWithoutProcess() {
    AudioBackend* backend = chosen();
    if (backend == nullptr) {
        return unexpected(noServer());
    }
    return backend->clientsWithoutProcess();
}

Expected<std::vector<BackendMicrophone>, Error> AutomaticAudioBackend::microphones() {
    AudioBackend* backend = chosen();
    if (backend == nullptr) {
        return unexpected(noServer());
    }
    return backend->microphones();
}

Expected<std::unique_ptr<BackendCapture>, Error> AutomaticAudioBackend::openCapture(
    const CaptureRequest& request) {
    AudioBackend* backend = chosen();
    if (backend == nullptr) {
        return unexpected(noServer());
    }
    auto opened = backend->openCapture(request);
    if (!opened) {
        return unexpected(std::move(opened).error());
    }
    // Counted while open: the backend it came from stays chosen.
    ++openCaptures_;
    // The closing function runs with the inner capture and holds a plain pointer to this object,
    // so a capture must not outlive the backend that opened it.
    return std::unique_ptr<BackendCapture>(std::make_unique<TrackedCapture>(
        std::move(opened).value(), [this](std::unique_ptr<BackendCapture> capture) {
            // The capture is closed before the count drops. In the other order, connect() could
            // see zero and destroy the backend while its capture was still closing.
            capture.reset();
            --openCaptures_;
        }));
}

std::unique_ptr<AudioBackend> selectAudioBackend(AudioBackendTable table, std::string_view forced) {
    if (forced.empty()) {
        return std::make_unique<AutomaticAudioBackend>(std::move(table));
    }
    // A forced backend is made even if its server does not answer; there is no falling back to
    // another entry.
    if (const AudioBackendEntry* entry = findBackend(table, forced); entry != nullptr) {
        logger()->debug("Audio backend", {{"backend", entry->name}, {"reason", "TAVRIN_AUDIO_BACKEND"}});
        return entry->make();
    }
    logger()->error("Unknown audio backend, choosing one by itself",
                    {{"TAVRIN_AUDIO_BACKEND", std::string(forced)}, {"known", backendNames(table)}});
    return std::make_unique<AutomaticAudioBackend>(std::move(table));
}

}  // namespace tavrin
