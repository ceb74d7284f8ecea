#pragma once

// The connection of the microphone back end to the sound server: PulseAudio's asynchronous
// API on a threaded main loop.

#include "media/mutex.h"
#include "media/thread_annotations.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace media {

struct PulseMainloopDeleter {
    void operator()(pa_threaded_mainloop* loop) const;
};
// Disconnects and drops this reference; streams keep their own.
struct PulseContextDeleter {
    void operator()(pa_context* context) const;
};
// Must run under the main loop's lock.
struct PulseStreamDeleter {
    void operator()(pa_stream* stream) const;
};
using PulseMainloopPtr = std::unique_ptr<pa_threaded_mainloop, PulseMainloopDeleter>;
using PulseContextPtr = std::unique_ptr<pa_context, PulseContextDeleter>;
using PulseStreamPtr = std::unique_ptr<pa_stream, PulseStreamDeleter>;

// A threaded main loop's lock as the thread-safety analysis sees it: one capability stands for
// the lock of every loop (a client's fields, and its inputs', are touched under their own
// client's). PulseAudio runs its callbacks on the loop's thread with the lock held.
class CAPABILITY("PulseAudio main loop") PulseLoopLock {};
extern PulseLoopLock pulseLoopLock;
// Tells the analysis that the lock is held: at the top of a PulseAudio callback.
inline void pulseCallbackHoldsTheLoopLock() ASSERT_CAPABILITY(pulseLoopLock) {}

// Holds the main loop's lock for a scope. Never taken on the main loop's own thread.
class SCOPED_CAPABILITY PulseLock {
public:
    explicit PulseLock(pa_threaded_mainloop* loop) ACQUIRE(pulseLoopLock);
    ~PulseLock() RELEASE();
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

struct PulseSource {
    std::string name;
    std::string description;
    bool isMonitor = false;
};

// One client of the sound server: a main loop started on first use, and a context on it
// that is made anew whenever the previous one failed (a restarted server is found again).
// Any thread but the main loop's own; the context is touched only under the main loop's lock.
class PulseClient {
public:
    // `server`: a PulseAudio server string; empty for the default server.
    PulseClient(std::string clientName, std::string server);
    ~PulseClient();
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    // 0 once connected, else the PA_ERR_* code of the failed connection.
    int connect();
    // The server's sources in its order; empty when not connected.
    std::vector<PulseSource> sources();
    std::optional<PulseSource> source(const std::string& name);
    std::optional<std::string> defaultSourceName();

    struct Connection {
        pa_threaded_mainloop* loop; // null when the main loop could not start
        pa_context* context;        // null when not connected
        int error;                  // PA_ERR_* when not connected
    };
    // Runs `work` under the main loop's lock (taken once, so `work` may wait on the loop); where
    // no loop could be started, without it (no loop thread runs then) and with a null loop.
    void withConnection(const std::function<void(const Connection&)>& work);

private:
    pa_threaded_mainloop* loop() EXCLUDES(startMutex_);
    int connectLocked(pa_threaded_mainloop* loop) REQUIRES(pulseLoopLock);

    const std::string name_;
    const std::string server_;
    Mutex startMutex_;
    PulseMainloopPtr loop_ GUARDED_BY(startMutex_);     // made by the first use, then fixed
    PulseContextPtr context_ GUARDED_BY(pulseLoopLock); // made anew after a failure
};

} // namespace media
