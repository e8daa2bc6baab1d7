#pragma once

// The capture's stop request: SIGINT and SIGTERM record it, the capture loop waits for it.

namespace tavrin {

// Clears any earlier request and makes SIGINT and SIGTERM call requestStop().
void installStopHandlers();

// What the SIGINT and SIGTERM handlers do: records the stop request (the first signal wins) and
// wakes the waiting loop. Async-signal-safe.
void requestStop(int signalNumber);

// The signal that asked for the stop, 0 for none.
int stopRequest();

// Waits at most `timeoutMs` (less once a stop is requested), then returns stopRequest().
int waitForStopRequest(int timeoutMs);

}  // namespace tavrin
