// The audio hardware interface's own locking, over the fake audio system: a server that answers
// slowly holds up no read of a device's state and no stop, and a stop that waits for a running
// procedure holds up no read either.

#include "core/backend_audio_hardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_audio_backend.h"

namespace tavrin::testing {
namespace {

using namespace hal;
using namespace std::chrono_literals;

// All properties used here are read or set at global scope on the main element.
constexpr AudioObjectPropertyAddress address(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// An I/O procedure that counts its calls and, once asked, blocks in one of them until let go, as
// a write to a host that stopped reading does.
class Procedure {
  public:
    // The hardware takes a plain function and a pointer to hand back, so this is static and finds
    // its object through clientData.
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* clientData) {
        auto* self = static_cast<Procedure*>(clientData);
        // Counted before any blocking, so a call that is being held is already in calls().
        self->calls_.fetch_add(1);
        std::unique_lock lock(self->mutex_);
        if (self->blockNext_) {
            // Cleared at once, so that one request blocks one call only.
            self->blockNext_ = false;
            self->blocked_ = true;
            self->changed_.notify_all();
            // Waiting gives up the mutex, which lets waitUntilBlocked and letGo take it while the
            // call is held.
            self->changed_.wait(lock, [&] { return self->letGo_; });
            self->blocked_ = false;
        }
        return 0;
    }

    void blockNextCall() {
        std::lock_guard lock(mutex_);
        blockNext_ = true;
    }
    // False if no call got blocked within five seconds. A call that blocked before this was asked
    // is seen too, since the flag stays set until the call is let go.
    bool waitUntilBlocked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return blocked_; });
    }
    void letGo() {
        std::lock_guard lock(mutex_);
        // Never set back, so a block asked for after this goes straight through. Teardown can
        // therefore let go whether or not a call is waiting.
        letGo_ = true;
        changed_.notify_all();
    }
    int calls() const { return calls_.load(); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool blockNext_ = false;
    bool blocked_ = false;
    bool letGo_ = false;
    std::atomic<int> calls_{0};
};

class BackendAudioHardwareTest : public ::testing::Test {
  protected:
    // Builds a running capture in the order the parts depend on each other: the tap, the device,
    // the tap's UID on the device's list, then the procedure and the start. When it returns, the
    // device may already be calling procedure_.
    void SetUp() override {
        system_.addPlayer(440);
        CATapDescription description;
        description.setExclusive(true);  // every process
        ASSERT_EQ(hardware_.AudioHardwareCreateProcessTap(description, &tap_), 0);
        ASSERT_EQ(
            hardware_.AudioHardwareCreateAggregateDevice({"tavrin-aggregate-device", "uid", {}}, &device_),
            0);
        AudioString uid;
        std::uint32_t size = sizeof(uid);
        ASSERT_EQ(hardware_.AudioObjectGetPropertyData(tap_, address(kAudioTapPropertyUID), 0, nullptr, &size,
                                                       &uid),
                  0);
        const std::vector<AudioString> taps{uid};
        // The property's value is the pointer to the list, not the list itself, hence sizeof(list)
        // in the call. The vector has to live until the call returns.
        AudioStringArrayRef list = &taps;
        ASSERT_EQ(hardware_.AudioObjectSetPropertyData(device_, address(kAudioAggregateDevicePropertyTapList),
                                                       0, nullptr, sizeof(list), &list),
                  0);
        ASSERT_EQ(hardware_.AudioDeviceCreateIOProcID(device_, &Procedure::proc, &procedure_, &proc_), 0);
        ASSERT_EQ(hardware_.AudioDeviceStart(device_, proc_), 0);
    }
    void TearDown() override {
        // Whatever a failed case left waiting goes on, so that nothing is left hanging.
        system_.releaseServer();
        procedure_.letGo();
    }

    // The status is not checked: alive starts at 0, so a read that fails without writing a value
    // does not pass for a living device.
    std::uint32_t readAlive() {
        std::uint32_t alive = 0;
        std::uint32_t size = sizeof(alive);
        hardware_.AudioObjectGetPropertyData(device_, address(kAudioDevicePropertyDeviceIsAlive), 0, nullptr,
                                             &size, &alive);
        return alive;
    }
    // Runs `call` on a thread of its own and says whether it returned within two seconds.
    template <typename Call>
    static bool returnsPromptly(std::future<void>& running, Call call) {
        // The future is stored with the caller because the destructor of a future from std::async
        // waits for its thread. A local one would make this function wait for a stuck call instead
        // of returning false.
        running = std::async(std::launch::async, call);
        return running.wait_for(2s) == std::future_status::ready;
    }

    // Declared before the hardware, so that it outlives the backend built on it.
    FakeAudioSystem system_;
    Procedure procedure_;  // declared before the hardware, which calls it until it goes
    BackendAudioHardware hardware_{std::make_unique<FakeAudioBackend>(system_)};
    AudioObjectID tap_ = 0;
    AudioObjectID device_ = 0;
    AudioDeviceIOProcID proc_ = 0;
};

TEST_F(BackendAudioHardwareTest, AServerThatAnswersSlowlyHoldsUpNoAliveReadAndNoStop) {
    system_.holdServer();
    auto listing = std::async(std::launch::async, [&] {
        std::uint32_t size = 0;
        return hardware_.AudioObjectGetPropertyDataSize(
            kAudioObjectSystemObject, address(kAudioHardwarePropertyProcessObjectList), 0, nullptr, &size);
    });
    // Waits up to two seconds (400 times 5 ms) until the listing is held by the server; without
    // that, the read and the stop might run before anything is in their way.
    for (int i = 0; i < 400 && system_.waitingCalls() == 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(system_.waitingCalls(), 1) << "the listing did not reach the server";

    std::future<void> alive;
    EXPECT_TRUE(returnsPromptly(alive, [&] { EXPECT_EQ(readAlive(), 1u); })) << "the alive read waited";
    std::future<void> stop;
    EXPECT_TRUE(returnsPromptly(stop, [&] { EXPECT_EQ(hardware_.AudioDeviceStop(device_, proc_), 0); }))
        << "the stop waited for the server";
    // The listing must still be waiting here. Had it finished earlier, the two prompt returns
    // above would show nothing.
    EXPECT_EQ(listing.wait_for(0ms), std::future_status::timeout) << "the server was not held";

    // Must come before get(), which would otherwise wait for a listing that can't finish.
    system_.releaseServer();
    EXPECT_EQ(listing.get(), 0);
}

TEST_F(BackendAudioHardwareTest, AStopWaitsForTheRunningProcedureWithoutHoldingUpReads) {
    procedure_.blockNextCall();
    // The stop has to meet a call in progress, so it is not sent before the procedure is known to
    // be blocked.
    ASSERT_TRUE(procedure_.waitUntilBlocked());
    auto stop = std::async(std::launch::async, [&] { return hardware_.AudioDeviceStop(device_, proc_); });
    EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout) << "the stop did not wait for the procedure";

    std::future<void> reads;
    // Runs while the stop is still waiting, and covers two properties of the device.
    EXPECT_TRUE(returnsPromptly(reads, [&] {
        EXPECT_EQ(readAlive(), 1u);
        std::uint32_t frames = 0;
        std::uint32_t size = sizeof(frames);
        EXPECT_EQ(hardware_.AudioObjectGetPropertyData(device_, address(kAudioDevicePropertyBufferFrameSize),
                                                       0, nullptr, &size, &frames),
                  0);
    })) << "a read waited for the stop";

    procedure_.letGo();
    EXPECT_EQ(stop.get(), 0);
    // Taken after the stop returned, when no call may be running or still to come; the count must
    // be the same 100 ms later.
    const int calls = procedure_.calls();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(procedure_.calls(), calls) << "the procedure was called after the stop returned";
}

}  // namespace
}  // namespace tavrin::testing
