/*
 * Plays the part of an audio server in memory. FakeAudioSystem holds the players, microphones and
 * switches a test sets; FakeAudioBackend answers from that state, and the captures it opens
 * deliver either a script's blocks through a BlockFeed or sine tones mixed on a thread of their
 * own. The system's mutex_ guards the shared state, and calls that go through answers() block
 * while the server is held. A tone capture's callback has a separate lock, so a callback runs
 * without holding the system's.
 */
#include "support/fake_audio_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace tavrin::testing {

namespace {

Error noServer() {
    return {Error::Code::noServer, "the fake audio server is gone"};
}

}  // namespace

pid_t FakeAudioSystem::addPlayer(double frequency, const std::string& name) {
    std::lock_guard lock(mutex_);
    const pid_t pid = nextPid_++;
    processes_[pid] = Process{frequency, name, true, std::nullopt, 0};
    return pid;
}

// Replaces an entry already under this pid. With frequency 0 the process adds silence to a
// capture, and its empty name is reported by describe() as no name.
void FakeAudioSystem::addProcess(pid_t pid, bool playing, std::optional<std::string> bundleId) {
    std::lock_guard lock(mutex_);
    processes_[pid] = Process{0, "", playing, std::move(bundleId), 0};
}

void FakeAudioSystem::setPlaying(pid_t pid, bool playing) {
    std::lock_guard lock(mutex_);
    if (auto process = processes_.find(pid); process != processes_.end()) {
        process->second.playing = playing;
    }
}

void FakeAudioSystem::setBundleId(pid_t pid, std::optional<std::string> bundleId) {
    std::lock_guard lock(mutex_);
    if (auto process = processes_.find(pid); process != processes_.end()) {
        process->second.bundleId = std::move(bundleId);
    }
}

void FakeAudioSystem::removeProcess(pid_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
}

void FakeAudioSystem::addMicrophone(const std::string& id, const std::string& name, double frequency) {
    std::lock_guard lock(mutex_);
    microphones_[id] = Microphone{name, frequency};
    if (defaultMicrophone_.empty()) {
        defaultMicrophone_ = id;
    }
}

void FakeAudioSystem::setDefaultMicrophone(const std::string& id) {
    std::lock_guard lock(mutex_);
    defaultMicrophone_ = id;
}

// The default is left as it was: if it named this microphone, microphoneFor() finds nothing for it
// and a tone capture records silence in that channel.
void FakeAudioSystem::removeMicrophone(const std::string& id) {
    std::lock_guard lock(mutex_);
    microphones_.erase(id);
}

// Call with mutex_ held, and use the pointer only while it is: the entry may be removed
// afterwards. `id` is written only when a microphone is found.
const FakeAudioSystem::Microphone* FakeAudioSystem::microphoneFor(const MicrophoneRequest& request,
                                                                  std::string* id) const {
    const std::string wanted = request.device.value_or(defaultMicrophone_);
    auto found = microphones_.find(wanted);
    if (found == microphones_.end()) {
        return nullptr;
    }
    *id = found->first;
    return &found->second;
}

void FakeAudioSystem::loseServer() {
    std::lock_guard lock(mutex_);
    up_ = false;
    // The pointers are good because a capture takes itself out of the set under this same lock
    // before it is gone. end() runs with mutex_ held and so must not lock it.
    for (FakeAudioCapture* capture : captures_) {
        capture->end();
    }
    // Calls blocked in answers() also wake on a lost server, and then report noServer instead of
    // waiting for a release.
    released_.notify_all();
}

void FakeAudioSystem::holdServer() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeAudioSystem::releaseServer() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
}

// Lets a test see that a call has reached the held server before it releases or loses it.
int FakeAudioSystem::waitingCalls() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

// Takes the caller's lock, which the wait gives up so that releaseServer() or loseServer() can get
// in. The state may have changed by the time this returns, so callers look things up afterwards.
bool FakeAudioSystem::answers(std::unique_lock<std::mutex>& lock) {
    ++waiting_;
    released_.wait(lock, [&] { return !held_ || !up_; });
    --waiting_;
    return up_;
}

// Applies to captures opened from now on; openCapture() takes its own copy.
void FakeAudioSystem::setCaptureScript(const DeviceScript& script) {
    std::lock_guard lock(mutex_);
    script_ = script;
}

// An empty reason lifts the refusal, as openCapture() tests for empty.
void FakeAudioSystem::refuseCaptures(std::string reason) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(reason);
}

std::shared_ptr<BlockFeed> FakeAudioSystem::feed(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    const auto found = feeds_.find(uid);
    // The map does not keep a feed alive: once its capture and other holders are gone, this yields
    // null.
    return found == feeds_.end() ? nullptr : found->second.lock();
}

std::uint32_t FakeAudioSystem::rate() const {
    std::lock_guard lock(mutex_);
    return script_ ? static_cast<std::uint32_t>(script_->format.mSampleRate) : kRate;
}

bool FakeAudioSystem::speakersCarry(double frequency) const {
    std::lock_guard lock(mutex_);
    return std::any_of(processes_.begin(), processes_.end(), [&](const auto& entry) {
        // Compares exactly, so pass the same value the player was added with. A player that is
        // muted by one capture or more does not count.
        return entry.second.frequency == frequency && entry.second.mutedBy == 0;
    });
}

bool FakeAudioSystem::selected(const CaptureSelection& selection, pid_t pid) const {
    return selects(selection, pid, std::nullopt);
}

Expected<void, Error> FakeAudioBackend::connect() {
    std::unique_lock lock(system_.mutex_);
    if (!system_.answers(lock)) {
        return unexpected(noServer());
    }
    return {};
}

Expected<std::vector<pid_t>, Error> FakeAudioBackend::processes() {
    std::unique_lock lock(system_.mutex_);
    if (!system_.answers(lock)) {
        return unexpected(noServer());
    }
    std::vector<pid_t> pids;
    for (const auto& [pid, process] : system_.processes_) {
        pids.push_back(pid);
    }
    return pids;
}

Expected<BackendProcess, Error> FakeAudioBackend::describe(pid_t pid) {
    std::unique_lock lock(system_.mutex_);
    if (!system_.answers(lock)) {
        return unexpected(noServer());
    }
    auto process = system_.processes_.find(pid);
    if (process == system_.processes_.end()) {
        return unexpected(Error{Error::Code::noObject, "no process " + std::to_string(pid) + " uses audio"});
    }
    // Refers into the map and is valid under the lock; the result below copies from it.
    const FakeAudioSystem::Process& known = process->second;
    return BackendProcess{pid, known.playing, known.bundleId,
                          known.name.empty() ? std::nullopt : std::optional<std::string>(known.name)};
}

Expected<std::vector<BackendProcess>, Error> FakeAudioBackend::clientsWithoutProcess() {
    // Does not go through answers(), so this call returns at once even while the server is held.
    // microphones() does the same.
    std::lock_guard lock(system_.mutex_);
    if (!system_.up_) {
        return unexpected(noServer());
    }
    return std::vector<BackendProcess>{};  // every player is a process
}

Expected<std::vector<BackendMicrophone>, Error> FakeAudioBackend::microphones() {
    std::lock_guard lock(system_.mutex_);
    if (!system_.up_) {
        return unexpected(noServer());
    }
    std::vector<BackendMicrophone> inputs;
    for (const auto& [id, microphone] : system_.microphones_) {
        inputs.push_back({id, microphone.name, id == system_.defaultMicrophone_});
    }
    return inputs;
}

Expected<std::unique_ptr<BackendCapture>, Error> FakeAudioBackend::openCapture(
    const CaptureRequest& request) {
    // Copied out so that the lock can be released before the capture is built: its constructor
    // locks mutex_ itself and would deadlock otherwise.
    std::optional<DeviceScript> script;
    {
        std::unique_lock lock(system_.mutex_);
        if (!system_.answers(lock)) {
            return unexpected(noServer());
        }
        if (!system_.refusal_.empty()) {
            return unexpected(Error{Error::Code::failed, system_.refusal_});
        }
        script = system_.script_;
    }
    auto capture = std::make_unique<FakeAudioCapture>(system_, request, std::move(script));
    if (capture->feed()) {
        std::lock_guard lock(system_.mutex_);
        // Drops the entries of feeds that are gone, so the map does not grow with each scripted
        // capture. A new capture under a known uid takes over its entry.
        std::erase_if(system_.feeds_, [](const auto& entry) { return entry.second.expired(); });
        system_.feeds_[request.uid] = capture->feed();
    }
    return std::unique_ptr<BackendCapture>(std::move(capture));
}

// A request for one channel gets one, any other count gets two, and a microphone adds a channel
// after them: stereo with a microphone has 3. Unscripted buffers start at a fiftieth of a second.
FakeAudioCapture::FakeAudioCapture(FakeAudioSystem& system, CaptureRequest request,
                                   std::optional<DeviceScript> script)
    : system_(system),
      request_(std::move(request)),
      systemChannels_(request_.channels == 1 ? 1 : 2),
      channels_(systemChannels_ + (request_.microphone ? 1 : 0)),
      script_(std::move(script)),
      bufferFrames_(script_ ? 480 : FakeAudioSystem::kRate / 50) {
    {
        std::lock_guard lock(system_.mutex_);
        system_.captures_.insert(this);
    }
    if (script_) {
        // The feed waits for start(), whereas the tone thread below runs at once and discards its
        // buffers until a callback is set.
        feed_ = std::make_shared<BlockFeed>(*script_, [this](const IOBlock& block) { hand(block); });
    } else {
        thread_ = std::thread([this] { run(); });
    }
}

FakeAudioCapture::~FakeAudioCapture() {
    if (feed_) {
        // The feed is shared and may outlive the capture, and its sink uses `this`, so it has to
        // be stopped here.
        feed_->stop();
    }
    quit_ = true;
    if (thread_.joinable()) {
        // Joined before mutex_ is taken: run() locks it for each buffer, and joining with it held
        // could wait forever. The thread notices quit_ between buffers.
        thread_.join();
    }
    std::lock_guard lock(system_.mutex_);
    system_.captures_.erase(this);
    // Muted players come back to the speakers.
    if (request_.selection.mute) {
        for (auto& [pid, process] : system_.processes_) {
            if (system_.selected(request_.selection, pid) && process.mutedBy > 0) {
                --process.mutedBy;
            }
        }
    }
}

std::optional<MicrophoneInfo> FakeAudioCapture::microphone() const {
    if (!request_.microphone) {
        return std::nullopt;
    }
    std::lock_guard lock(system_.mutex_);
    MicrophoneInfo info;
    // Looked up on each call, so a capture of the default microphone follows a change of default.
    // If none is found, the ID and name stay empty.
    if (const auto* input = system_.microphoneFor(*request_.microphone, &info.id)) {
        info.name = input->name;
    }
    if (request_.microphone->echoCancel) {
        info.echoCanceller = FakeAudioSystem::kEchoCanceller;
    }
    return info;
}

bool FakeAudioCapture::isAlive() const {
    if (lost_.load()) {
        return false;
    }
    // Each call on a scripted capture counts as one check: with aliveFrom(5), four calls answer
    // false and the fifth true. A tone capture is alive until its thread has left the loop.
    return script_ ? script_->aliveAt(++aliveChecks_) : !ended_.load();
}

void FakeAudioCapture::start(CaptureCallback callback, void* context) {
    if (feed_) {
        // The callback is set before the feed starts, because hand() drops blocks while there is
        // none. whileIdle() keeps the pair from changing under a running sink.
        feed_->whileIdle([&] {
            callback_ = callback;
            context_ = context;
        });
        feed_->start();
        return;
    }
    // Keeps run() from pairing the new context with the old callback.
    std::lock_guard lock(callbackMutex_);
    context_ = context;
    callback_ = callback;
}

void FakeAudioCapture::stop() {
    if (feed_) {
        feed_->stop();
        return;
    }
    // run() holds this lock while it calls back, so a call under way on that thread finishes
    // before the callback is cleared.
    std::lock_guard lock(callbackMutex_);
    callback_ = nullptr;
    context_ = nullptr;
}

void FakeAudioCapture::hand(const IOBlock& block) {
    // Blocks without data are passed over, though the feed still counts them as delivered.
    if (block.kind != IOBlock::Kind::data || callback_ == nullptr) {
        return;
    }
    // The bytes are taken as interleaved floats: 3840 bytes in 2 channels are 3840 / (4 * 2) = 480
    // frames. Bytes short of a whole frame are left out.
    const auto frames = static_cast<std::uint32_t>(block.bytes.size() / (sizeof(float) * channels_));
    callback_(context_, reinterpret_cast<const float*>(block.bytes.data()), frames, channels_);
}

void FakeAudioCapture::run() {
    std::set<pid_t> muted;
    std::uint64_t position = 0;
    auto next = std::chrono::steady_clock::now();
    std::vector<float> buffer;
    while (!quit_.load() && !lost_.load()) {
        // Read once per buffer, so a new size takes effect with the next one and cannot change
        // midway.
        const std::uint32_t frames = bufferFrames_.load();
        std::vector<double> frequencies;
        double microphone = 0;
        {
            // Held just long enough to gather the frequencies; mixing and the callback happen
            // after it is released, so a callback may call into the system. Players added or
            // removed show up from the next buffer.
            std::lock_guard lock(system_.mutex_);
            std::string id;
            if (const auto* input =
                    request_.microphone ? system_.microphoneFor(*request_.microphone, &id) : nullptr) {
                microphone = input->frequency;
            }
            for (auto& [pid, process] : system_.processes_) {
                if (!system_.selected(request_.selection, pid)) {
                    continue;
                }
                frequencies.push_back(process.frequency);
                // A player is taken off the speakers once, when the capture first sees it.
                if (request_.selection.mute && muted.insert(pid).second) {
                    // A count rather than a flag, as captures can overlap: with two muting
                    // captures it is 2, and when one goes the remaining 1 still keeps the player
                    // off the speakers.
                    ++process.mutedBy;
                }
            }
        }
        buffer.assign(static_cast<std::size_t>(frames) * channels_, 0.0f);
        // The phase comes from the frame count since the thread began, so a tone runs on across
        // buffers without a jump. Amplitudes add up unclipped: two players can reach 1.0 together.
        auto tone = [&](double frequency, std::uint32_t frame) {
            return frequency > 0
                       ? 0.5 * std::sin(2.0 * M_PI * frequency * static_cast<double>(position + frame) /
                                        FakeAudioSystem::kRate)
                       : 0.0;
        };
        for (std::uint32_t frame = 0; frame < frames; ++frame) {
            double value = 0;
            for (double frequency : frequencies) {
                value += tone(frequency, frame);
            }
            float* out = &buffer[static_cast<std::size_t>(frame) * channels_];
            for (std::uint32_t c = 0; c < systemChannels_; ++c) {
                out[c] = static_cast<float>(value);
            }
            if (request_.microphone) {
                out[systemChannels_] = static_cast<float>(tone(microphone, frame));
            }
        }
        position += frames;
        {
            std::lock_guard lock(callbackMutex_);
            if (callback_ != nullptr) {
                callback_(context_, buffer.data(), frames, channels_);
            }
        }
        // Advances a fixed schedule instead of sleeping a fixed time, so the time spent mixing
        // does not add up to drift. A buffer of kRate / 50 frames lasts 20000 microseconds. The
        // product is taken in 64 bits, since it would outgrow 32 from 4295 frames on.
        next +=
            std::chrono::microseconds(static_cast<std::int64_t>(frames) * 1'000'000 / FakeAudioSystem::kRate);
        std::this_thread::sleep_until(next);
    }
    // Set after the last callback, so isAlive() does not report the end while buffers are still
    // being delivered.
    ended_ = true;
}

}  // namespace tavrin::testing
