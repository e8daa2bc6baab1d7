/*
 * An audio backend whose processes, clients and captured sound are set by the test. One mutex
 * guards the tables and the script. openCapture() gives each capture its own copy of the script
 * and a feed that plays it, and the capture turns the feed's blocks into callback calls. The
 * backend keeps only weak references to the feeds, through which a test can reach the feed of a
 * capture that is still open.
 */
#include "support/scripted_audio_backend.h"

namespace tavrin::testing {

namespace {

class ScriptedCapture : public BackendCapture {
  public:
    ScriptedCapture(const DeviceScript& script, std::uint32_t channels)
        : script_(script),
          channels_(channels),
          feed_(std::make_shared<BlockFeed>(script, [this](const IOBlock& block) { hand(block); })) {}
    // A test may still hold the feed, so dropping the pointer would not be enough: the feed's
    // handler points into this object and must not be called once it is gone.
    ~ScriptedCapture() override { feed_->stop(); }
    ScriptedCapture(const ScriptedCapture&) = delete;
    ScriptedCapture& operator=(const ScriptedCapture&) = delete;

    const std::shared_ptr<BlockFeed>& feed() const { return feed_; }

    // The size is only stored and reported back; hand() passes blocks on at the length the feed
    // gives them.
    void setBufferFrames(std::uint32_t frames) override { bufferFrames_ = frames; }
    std::uint32_t bufferFrames() const override { return bufferFrames_; }
    // The script is asked with the number of this check, starting at 1, so calling this moves the
    // script's answer along.
    bool isAlive() const override { return script_.aliveAt(++aliveChecks_); }
    void start(CaptureCallback callback, void* context) override {
        // Callback and context are set together while the feed is idle, before it starts, so its
        // thread cannot see one without the other.
        feed_->whileIdle([&] {
            callback_ = callback;
            context_ = context;
        });
        feed_->start();
    }
    void stop() override { feed_->stop(); }

  private:
    // On the feed's thread, which holds the feed's lock.
    void hand(const IOBlock& block) {
        // A dropped block does not advance the sample time.
        if (block.kind != IOBlock::Kind::data || callback_ == nullptr) {
            return;
        }
        // Bytes to frames: 3840 bytes of stereo float32 are 3840 / (4 * 2) = 480 frames.
        const auto frames = static_cast<std::uint32_t>(block.bytes.size() / (sizeof(float) * channels_));
        callback_(context_, reinterpret_cast<const float*>(block.bytes.data()), frames, channels_,
                  sampleTime_);
        // Advanced after the call, so each block carries the time of its first frame: blocks of
        // 480 get 0, 480, 960. start() does not reset it, so a restarted capture counts on.
        sampleTime_ += frames;
    }

    const DeviceScript script_;
    const std::uint32_t channels_;
    std::atomic<std::uint32_t> bufferFrames_{480};
    mutable std::atomic<unsigned> aliveChecks_{0};
    CaptureCallback callback_ = nullptr;  // these three change only while the feed is idle
    void* context_ = nullptr;
    double sampleTime_ = 0;
    std::shared_ptr<BlockFeed> feed_;  // last: it stops before the rest goes
};

BackendError noProcess(pid_t pid) {
    return {BackendError::Code::noObject, "no process " + std::to_string(pid) + " uses audio"};
}

}  // namespace

void ScriptedAudioBackend::addProcess(pid_t pid, bool playing, std::optional<std::string> bundleId) {
    std::lock_guard lock(mutex_);
    processes_[pid] = BackendProcess{pid, playing, std::move(bundleId), std::nullopt};
}

void ScriptedAudioBackend::setPlaying(pid_t pid, bool playing) {
    std::lock_guard lock(mutex_);
    // An unknown PID is ignored; operator[] would add an empty process here.
    if (auto process = processes_.find(pid); process != processes_.end()) {
        process->second.playing = playing;
    }
}

void ScriptedAudioBackend::setBundleId(pid_t pid, std::optional<std::string> bundleId) {
    std::lock_guard lock(mutex_);
    if (auto process = processes_.find(pid); process != processes_.end()) {
        process->second.bundleId = std::move(bundleId);
    }
}

void ScriptedAudioBackend::removeProcess(pid_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
}

// Captures already open keep the script they were made with, while sampleRate() follows the new
// one at once.
void ScriptedAudioBackend::setCaptureScript(const DeviceScript& script) {
    std::lock_guard lock(mutex_);
    script_ = script;
}

// Null when no capture was opened under this ID or its feed is gone. The returned pointer keeps
// the feed itself alive, but not the capture.
std::shared_ptr<BlockFeed> ScriptedAudioBackend::feed(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    const auto found = feeds_.find(uid);
    return found == feeds_.end() ? nullptr : found->second.lock();
}

std::uint32_t ScriptedAudioBackend::sampleRate() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(script_.format.mSampleRate);
}

Expected<std::vector<pid_t>, BackendError> ScriptedAudioBackend::processes() {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> pids;
    for (const auto& [pid, process] : processes_) {
        pids.push_back(pid);
    }
    return pids;
}

Expected<BackendProcess, BackendError> ScriptedAudioBackend::describe(pid_t pid) {
    std::lock_guard lock(mutex_);
    const auto process = processes_.find(pid);
    if (process == processes_.end()) {
        return unexpected(noProcess(pid));
    }
    return process->second;
}

void ScriptedAudioBackend::addClientWithoutProcess(BackendProcess client) {
    std::lock_guard lock(mutex_);
    // Overrides whatever PID the caller filled in. These clients are kept in a list because they
    // would all share one key in the process map.
    client.pid = 0;
    clientsWithoutProcess_.push_back(std::move(client));
}

Expected<std::vector<BackendProcess>, BackendError> ScriptedAudioBackend::clientsWithoutProcess() {
    std::lock_guard lock(mutex_);
    return clientsWithoutProcess_;
}

Expected<std::unique_ptr<BackendCapture>, BackendError> ScriptedAudioBackend::openCapture(
    const CaptureRequest& request) {
    std::lock_guard lock(mutex_);
    // One channel is honoured; any other request gives stereo.
    auto capture = std::make_unique<ScriptedCapture>(script_, request.channels == 1 ? 1 : 2);
    // Drops the entries of feeds that are gone, so the map does not grow with each capture a test
    // opens.
    std::erase_if(feeds_, [](const auto& entry) { return entry.second.expired(); });
    // A second capture under the same ID takes over the entry. The earlier one keeps running on
    // the feed it owns, but feed() no longer finds it.
    feeds_[request.uid] = capture->feed();
    return std::unique_ptr<BackendCapture>(std::move(capture));
}

}  // namespace tavrin::testing
