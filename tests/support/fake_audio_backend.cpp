#include "support/fake_audio_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace tavrin::testing {

namespace {

BackendError noServer() {
    return {BackendError::Code::noServer, "the fake audio server is gone"};
}

}  // namespace

pid_t FakeAudioSystem::addPlayer(double frequency, const std::string& name) {
    std::lock_guard lock(mutex_);
    const pid_t pid = nextPid_++;
    players_[pid] = Player{frequency, name, 0};
    return pid;
}

void FakeAudioSystem::removePlayer(pid_t pid) {
    std::lock_guard lock(mutex_);
    players_.erase(pid);
}

void FakeAudioSystem::loseServer() {
    std::lock_guard lock(mutex_);
    up_ = false;
    for (FakeAudioCapture* capture : captures_) {
        capture->end();
    }
}

bool FakeAudioSystem::speakersCarry(double frequency) const {
    std::lock_guard lock(mutex_);
    return std::any_of(players_.begin(), players_.end(), [&](const auto& entry) {
        return entry.second.frequency == frequency && entry.second.mutedBy == 0;
    });
}

bool FakeAudioSystem::selected(const CaptureSelection& selection, pid_t pid) const {
    return selects(selection, pid, std::nullopt);
}

Expected<void, BackendError> FakeAudioBackend::connect() {
    std::lock_guard lock(system_.mutex_);
    if (!system_.up_) {
        return unexpected(noServer());
    }
    return {};
}

Expected<std::vector<pid_t>, BackendError> FakeAudioBackend::processes() {
    std::lock_guard lock(system_.mutex_);
    if (!system_.up_) {
        return unexpected(noServer());
    }
    std::vector<pid_t> pids;
    for (const auto& [pid, player] : system_.players_) {
        pids.push_back(pid);
    }
    return pids;
}

Expected<BackendProcess, BackendError> FakeAudioBackend::describe(pid_t pid) {
    std::lock_guard lock(system_.mutex_);
    if (!system_.up_) {
        return unexpected(noServer());
    }
    auto player = system_.players_.find(pid);
    if (player == system_.players_.end()) {
        return unexpected(BackendError{BackendError::Code::noObject, "no such player"});
    }
    return BackendProcess{pid, true, std::nullopt, player->second.name};
}

Expected<std::vector<BackendProcess>, BackendError> FakeAudioBackend::clientsWithoutProcess() {
    std::lock_guard lock(system_.mutex_);
    if (!system_.up_) {
        return unexpected(noServer());
    }
    return std::vector<BackendProcess>{};  // every player is a process
}

Expected<std::unique_ptr<BackendCapture>, BackendError> FakeAudioBackend::openCapture(
    const CaptureRequest& request) {
    if (auto connected = connect(); !connected) {
        return unexpected(connected.error());
    }
    return std::unique_ptr<BackendCapture>(std::make_unique<FakeAudioCapture>(system_, request));
}

FakeAudioCapture::FakeAudioCapture(FakeAudioSystem& system, CaptureRequest request)
    : system_(system), request_(std::move(request)) {
    {
        std::lock_guard lock(system_.mutex_);
        system_.captures_.insert(this);
    }
    thread_ = std::thread([this] { run(); });
}

FakeAudioCapture::~FakeAudioCapture() {
    quit_ = true;
    thread_.join();
    std::lock_guard lock(system_.mutex_);
    system_.captures_.erase(this);
    // Muted players come back to the speakers.
    if (request_.selection.mute) {
        for (auto& [pid, player] : system_.players_) {
            if (system_.selected(request_.selection, pid) && player.mutedBy > 0) {
                --player.mutedBy;
            }
        }
    }
}

void FakeAudioCapture::start(CaptureCallback callback, void* context) {
    std::lock_guard lock(callbackMutex_);
    context_ = context;
    callback_ = callback;
}

void FakeAudioCapture::stop() {
    std::lock_guard lock(callbackMutex_);
    callback_ = nullptr;
    context_ = nullptr;
}

void FakeAudioCapture::run() {
    const std::uint32_t channels = request_.channels == 1 ? 1 : 2;
    std::set<pid_t> muted;
    std::uint64_t position = 0;
    auto next = std::chrono::steady_clock::now();
    std::vector<float> buffer;
    while (!quit_.load() && !lost_.load()) {
        const std::uint32_t frames = bufferFrames_.load();
        std::vector<double> frequencies;
        {
            std::lock_guard lock(system_.mutex_);
            for (auto& [pid, player] : system_.players_) {
                if (!system_.selected(request_.selection, pid)) {
                    continue;
                }
                frequencies.push_back(player.frequency);
                // A player is taken off the speakers once, when the capture first sees it.
                if (request_.selection.mute && muted.insert(pid).second) {
                    ++player.mutedBy;
                }
            }
        }
        buffer.assign(static_cast<std::size_t>(frames) * channels, 0.0f);
        for (std::uint32_t frame = 0; frame < frames; ++frame) {
            double value = 0;
            for (double frequency : frequencies) {
                value += 0.5 * std::sin(2.0 * M_PI * frequency * static_cast<double>(position + frame) /
                                        FakeAudioSystem::kRate);
            }
            for (std::uint32_t c = 0; c < channels; ++c) {
                buffer[static_cast<std::size_t>(frame) * channels + c] = static_cast<float>(value);
            }
        }
        position += frames;
        {
            std::lock_guard lock(callbackMutex_);
            if (callback_ != nullptr) {
                callback_(context_, buffer.data(), frames, channels, sampleTime_);
                sampleTime_ += frames;
            }
        }
        next +=
            std::chrono::microseconds(static_cast<std::int64_t>(frames) * 1'000'000 / FakeAudioSystem::kRate);
        std::this_thread::sleep_until(next);
    }
    ended_ = true;
}

}  // namespace tavrin::testing
