#pragma once

// The connection of the microphone back end to the sound server: PulseAudio's asynchronous
// API on a threaded main loop.

#include <functional>
#include <memory>
#include <mutex>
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

// Holds the main loop's lock for a scope. Never taken on the main loop's own thread.
class PulseLock {
public:
    explicit PulseLock(pa_threaded_mainloop* loop);
    ~PulseLock();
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
    // Runs `work` under the main loop's lock (taken once, so `work` may wait on the loop).
    void withConnection(const std::function<void(const Connection&)>& work);

private:
    pa_threaded_mainloop* loop();
    int connectLocked(pa_threaded_mainloop* loop);

    const std::string name_;
    const std::string server_;
    std::mutex startMutex_;
    PulseMainloopPtr loop_;   // guarded by startMutex_ until started, then fixed
    PulseContextPtr context_; // guarded by the main loop's lock
};

} // namespace media
