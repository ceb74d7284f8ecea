/*
 * Talks to a sound server over one connection, made on first use and remade once it has broken,
 * and turns libpulse's asynchronous requests into blocking calls. Each query goes through
 * withConnection, which starts the loop thread if needed, takes the loop's lock, brings the
 * context to ready and runs the query's callback with the lock held. The callback sends a request
 * and sleeps in await while the loop's thread fills a local result. Callers must be on another
 * thread than the loop's, which has to stay free to deliver the answers.
 */
#include "media/linux/capture/pulse_client.h"

#include "media/diagnostics.h"
#include "media/platform_error.h"

#include <pulse/pulseaudio.h>

#include <string>

namespace media {

// Must run without the loop's lock held: stopping joins the loop's thread, which needs that lock
// to finish. Stopping a loop that PulseClient's destructor has already stopped does nothing.
void PulseMainloopDeleter::operator()(pa_threaded_mainloop* loop) const
{
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

void PulseContextDeleter::operator()(pa_context* context) const
{
    pa_context_disconnect(context);
    pa_context_unref(context);
}

// Only drops the reference; unlike the context's deleter it does not disconnect first.
void PulseStreamDeleter::operator()(pa_stream* stream) const { pa_stream_unref(stream); }

PlatformError PlatformError::pulseAudio(int error, const std::string& subject)
{
    return PlatformError("PulseAudio", error, pa_strerror(error), subject);
}

PulseLoopLock pulseLoopLock;

PulseLock::PulseLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }

PulseLock::~PulseLock() { pa_threaded_mainloop_unlock(loop_); }

namespace {

struct OperationDeleter {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};

// Runs on the loop's thread, which holds the lock during callbacks, so a signal cannot fall
// between a waiter's state check and its sleep. The 0 means the loop does not pause until a waiter
// has reacted.
void signalLoop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// Waits, lock held, until the server answered; false when the request could not be sent or
// was cancelled because the connection failed.
bool await(pa_threaded_mainloop* loop, pa_operation* started)
{
    std::unique_ptr<pa_operation, OperationDeleter> operation(started);
    if (!operation)
        return false;
    pa_operation_set_state_callback(
        operation.get(), [](pa_operation*, void* loop) { signalLoop(loop); }, loop);
    // The wait gives up the lock while asleep and holds it again on return. A change of the
    // context's state signals the same loop, so a wake-up does not prove this operation has ended
    // and the state is tested again.
    while (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(loop);
    return pa_operation_get_state(operation.get()) == PA_OPERATION_DONE;
}

// Called once per source with eol 0, then once more without a source: positive eol ends the list,
// negative reports an error. Two sources thus make three calls and two entries.
void collectSource(pa_context*, const pa_source_info* info, int eol, void* into)
{
    if (eol != 0 || !info)
        return;
    static_cast<std::vector<PulseSource>*>(into)->push_back(
        {info->name, info->description ? info->description : info->name, info->monitor_of_sink != PA_INVALID_INDEX});
}

} // namespace

PulseClient::PulseClient(std::string clientName, std::string server)
    : name_(std::move(clientName)), server_(std::move(server))
{
}

PulseClient::~PulseClient()
{
    // The loop's thread ends first, so the context is let go without the lock.
    if (loop_)
        pa_threaded_mainloop_stop(loop_.get());
    context_.reset();
}

// The mutex keeps two first callers from each starting a loop. A loop that fails to start is not
// stored, so the next call tries again.
pa_threaded_mainloop* PulseClient::loop()
{
    MutexLock lock(startMutex_);
    if (!loop_) {
        PulseMainloopPtr loop(pa_threaded_mainloop_new());
        if (!loop || pa_threaded_mainloop_start(loop.get()) < 0)
            return nullptr;
        pa_threaded_mainloop_set_name(loop.get(), "pellori-pulse");
        loop_ = std::move(loop);
    }
    return loop_.get();
}

// Needs the loop's lock. `attempted` separates a failure of this call's own attempt, which is
// returned, from a context found already broken, which is replaced. After a server restart the
// first pass drops the dead context, the second creates one and waits, and a later pass finds it
// ready.
int PulseClient::connectLocked(pa_threaded_mainloop* loop)
{
    bool attempted = false;
    for (;;) {
        if (!context_) {
            attempted = true;
            context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop), name_.c_str()));
            if (!context_)
                return PA_ERR_INTERNAL;
            pa_context_set_state_callback(
                context_.get(), [](pa_context*, void* loop) { signalLoop(loop); }, loop);
            // No autospawn: a recorder must not leave a sound daemon of its own behind.
            if (pa_context_connect(context_.get(), server_.empty() ? nullptr : server_.c_str(),
                                   PA_CONTEXT_NOAUTOSPAWN, nullptr)
                < 0)
                return pa_context_errno(context_.get());
        }
        const pa_context_state_t state = pa_context_get_state(context_.get());
        if (state == PA_CONTEXT_READY) {
            if (attempted)
                diagnose(std::string("sound server: connected to ") + pa_context_get_server(context_.get())
                         + (pa_context_is_local(context_.get()) == 1 ? " (local)" : "") + ", protocol "
                         + std::to_string(pa_context_get_server_protocol_version(context_.get())));
            return PA_OK;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            if (attempted) {
                const int error = pa_context_errno(context_.get());
                diagnose("sound server: no connection to " + (server_.empty() ? std::string("the default server") : server_)
                         + ": " + pa_strerror(error != PA_OK ? error : PA_ERR_UNKNOWN));
                // A failed context may carry no error code; PA_OK here would make withConnection
                // hand out a broken context as usable.
                return error != PA_OK ? error : PA_ERR_UNKNOWN;
            }
            context_.reset(); // failed earlier (the server went away): try afresh
            continue;
        }
        // Another caller's connection is under way; its state changes wake us.
        pa_threaded_mainloop_wait(loop);
    }
}

// Runs `work` exactly once, before returning, even when there is no connection: the context is
// then null and `error` says why.
void PulseClient::withConnection(const std::function<void(const Connection&)>& work)
{
    pa_threaded_mainloop* started = loop();
    if (!started) {
        work({nullptr, nullptr, PA_ERR_INTERNAL});
        return;
    }
    PulseLock lock(started);
    const int error = connectLocked(started);
    work({started, error == PA_OK ? context_.get() : nullptr, error});
}

int PulseClient::connect()
{
    int result = PA_OK;
    withConnection([&](const Connection& connection) { result = connection.error; });
    return result;
}

std::vector<PulseSource> PulseClient::sources()
{
    std::vector<PulseSource> found;
    withConnection([&](const Connection& connection) {
        if (!connection.context)
            return;
        // A connection lost halfway may leave part of the list, which is dropped rather than
        // passed off as the whole.
        if (!await(connection.loop, pa_context_get_source_info_list(connection.context, collectSource, &found)))
            found.clear();
    });
    return found;
}

std::optional<PulseSource> PulseClient::source(const std::string& name)
{
    std::vector<PulseSource> found;
    withConnection([&](const Connection& connection) {
        if (!connection.context)
            return;
        // An unknown name ends the request with an error, which leaves `found` empty.
        await(connection.loop,
              pa_context_get_source_info_by_name(connection.context, name.c_str(), collectSource, &found));
    });
    if (found.empty())
        return std::nullopt;
    return found.front();
}

std::optional<std::string> PulseClient::defaultSourceName()
{
    std::optional<std::string> name;
    withConnection([&](const Connection& connection) {
        if (!connection.context)
            return;
        auto keepName = [](pa_context*, const pa_server_info* info, void* into) {
            if (info && info->default_source_name)
                *static_cast<std::optional<std::string>*>(into) = info->default_source_name;
        };
        if (!await(connection.loop, pa_context_get_server_info(connection.context, keepName, &name)))
            name.reset();
    });
    return name;
}

} // namespace media
