#pragma once

// One connection to the PipeWire server with its own thread loop. The backend keeps one for the
// registry mirror, the links and the capture nodes alike: the loop thread only handles events, the
// capture's audio goes through the data thread and the capture's own I/O thread, so a capture
// callback blocked on a full stdout never stalls the graph bookkeeping.

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

#include "platform/pipewire/pipewire_handles.h"
#include "util/expected.h"

namespace tavrin::pipewire {

class PipeWireConnection {
  public:
    PipeWireConnection() = default;
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // Starts the loop thread and connects; fails with a readable reason when no server answers
    // within the timeout.
    // How the connection's threads are scheduled: a connection that carries audio asks for a
    // real-time data thread, as audio clients do, so that a busy machine does not make the graph
    // wait for it.
    enum class Scheduling { plain, realtimeData };

    Expected<void, std::string> open(const std::string& loopName, std::chrono::milliseconds timeout,
                                     Scheduling scheduling = Scheduling::plain);

    // Waits (loop lock held by the caller) until the server has handled everything sent so far.
    bool roundTrip(std::chrono::milliseconds timeout);

    // Waits (loop lock held by the caller) until `done()` answers true or the time runs out; what
    // `done()` answers last. Whatever makes it true signals the loop (pw_thread_loop_signal).
    template <typename Done>
    bool waitUntil(Done done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return done();
            }
            timespec abstime{};
            libpipewire().pw_thread_loop_get_time(loop_.get(), &abstime, left.count() * SPA_NSEC_PER_MSEC);
            libpipewire().pw_thread_loop_timed_wait_full(loop_.get(), &abstime);
        }
        return true;
    }

    pw_thread_loop* loop() const { return loop_.get(); }
    pw_core* core() const { return core_.get(); }

    // Stops the loop thread and disconnects; everything the connection owns on the server goes.
    void close();

  private:
    static void onCoreDone(void* data, uint32_t id, int seq);
    static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);

    ThreadLoopPtr loop_;
    ContextPtr context_;
    CorePtr core_;
    ListenerHook coreHook_;
    bool started_ = false;
    // Set on the loop thread, read from any thread.
    std::atomic<bool> failed_{false};
    int pendingSeq_ = -1;
    bool pendingDone_ = false;
};

}  // namespace tavrin::pipewire
