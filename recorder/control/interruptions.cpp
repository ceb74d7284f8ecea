#include "recorder/control/interruptions.h"

#include "media/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace recorder {
namespace {

// Set by watchInterruptions before any other thread exists, constant afterwards.
bool watching = false;
int wakeDescriptor = -1; // readable once an interruption was asked for
int signalDescriptor = -1;
int parentDescriptor = -1; // a pidfd of the parent, or -1 where the kernel has none
// Standard input, edge-triggered, and the wake descriptor; -1 where standard input cannot be
// watched so (a regular file).
int writerDescriptor = -1;
pid_t parent = 0;

std::atomic<Interruption> asked = Interruption::none;

constexpr auto kParentPollInterval = std::chrono::milliseconds(100);
// A wait for the writer's wake-up gives way to the plain wait after this long: the writer of
// an emptied pipe wakes its reader when it has filled the pipe or ends a write, but an input
// that is no pipe and did not would stall no longer than this.
constexpr std::chrono::milliseconds kWriterWait = std::chrono::seconds(1);
// Signals this close after the first are the same request: a logout sends SIGTERM and SIGHUP
// together, and Ctrl-C reaches the recorder from the terminal and again from a parent that
// passes it on.
constexpr auto kOneRequest = std::chrono::milliseconds(250);

void ask(Interruption reason)
{
    Interruption none = Interruption::none;
    if (asked.compare_exchange_strong(none, reason)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeDescriptor, &one, sizeof one);
    }
}

bool parentGone() { return ::getppid() != parent; }

// Ends the process by `signal` itself, as it would have ended without the watch.
[[noreturn]] void endBy(int signal)
{
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// The watch thread.
void watch()
{
    std::optional<std::chrono::steady_clock::time_point> first; // the first signal's arrival
    bool parentWatched = parent != 1;
    pollfd watched[2] = {{signalDescriptor, POLLIN, 0}, {parentDescriptor, POLLIN, 0}};
    for (;;) {
        const int timeout = parentDescriptor < 0 ? static_cast<int>(kParentPollInterval.count()) : -1;
        if (::poll(watched, 2, timeout) < 0 && errno != EINTR)
            ::_exit(1);
        if (watched[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(signalDescriptor, &info, sizeof info) == sizeof info) {
                const auto now = std::chrono::steady_clock::now();
                if (first && now - *first >= kOneRequest)
                    endBy(static_cast<int>(info.ssi_signo));
                if (!first)
                    first = now;
                ask(Interruption::signal);
            }
        }
        // A pidfd stays readable once its process is gone: it is watched no more.
        if (parentWatched && (watched[1].revents || parentGone())) {
            watched[1].fd = -1;
            parentWatched = false;
            ask(Interruption::parentExited);
        }
    }
}

// What standard input has now: POLLIN for data, POLLHUP or POLLERR for its end; 0 for nothing.
short inputEvents()
{
    pollfd input{0, POLLIN, 0};
    return ::poll(&input, 1, 0) == 1 ? input.revents : 0;
}

// Watches standard input for the writer's wake-ups, where it is a pipe or the like.
void watchWriter()
{
    media::UniqueFd events(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event input{};
    input.events = EPOLLIN | EPOLLET;
    input.data.fd = 0;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wakeDescriptor;
    if (events.isValid() && ::epoll_ctl(events.get(), EPOLL_CTL_ADD, 0, &input) == 0
        && ::epoll_ctl(events.get(), EPOLL_CTL_ADD, wakeDescriptor, &wake) == 0)
        writerDescriptor = events.release();
}

// After a read that emptied the pipe: true once the writer woke the reader and input is ready,
// false at an interruption or after kWriterWait, for the plain wait to take over. A wake-up
// from before the read finds nothing to read, and the wait goes on.
bool awaitWriter()
{
    // A close that came with the last bytes read raised no wake-up of its own to wait for.
    if (inputEvents() & (POLLHUP | POLLERR))
        return true;
    for (;;) {
        epoll_event event;
        const int woken = ::epoll_wait(writerDescriptor, &event, 1, static_cast<int>(kWriterWait.count()));
        if (woken < 0 && errno == EINTR)
            continue;
        if (woken <= 0 || asked != Interruption::none)
            return false;
        if (inputEvents() != 0)
            return true;
    }
}

} // namespace

void watchInterruptions()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalDescriptor = ::signalfd(-1, &set, SFD_CLOEXEC);
    wakeDescriptor = ::eventfd(0, EFD_CLOEXEC);
    if (signalDescriptor < 0 || wakeDescriptor < 0) {
        // Without the watch the signals keep their default action, and neither descriptor stays.
        media::UniqueFd(std::exchange(signalDescriptor, -1)).reset();
        media::UniqueFd(std::exchange(wakeDescriptor, -1)).reset();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    parent = ::getppid();
    // Started by init, or orphaned already: there is no parent to watch.
    if (parent != 1)
        parentDescriptor = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    // The parent may have died before the pidfd was made.
    if (parent != 1 && parentGone())
        ask(Interruption::parentExited);
    watchWriter();
    watching = true;
    std::thread(watch).detach();
}

void waitForInput(bool emptied)
{
    if (!watching)
        return;
    if (emptied && writerDescriptor >= 0 && awaitWriter())
        return;
    for (;;) {
        if (asked == Interruption::signal)
            throw StopRequested{Interruption::signal};
        pollfd fds[2] = {{0, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return; // the read reports what is wrong with standard input
        }
        if (asked == Interruption::signal)
            throw StopRequested{Interruption::signal};
        if (fds[0].revents)
            return;
        if (asked == Interruption::parentExited)
            throw StopRequested{Interruption::parentExited};
    }
}

bool awaitOutput()
{
    if (!watching)
        return true;
    for (;;) {
        pollfd fds[2] = {{1, POLLOUT, 0}, {wakeDescriptor, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return true; // the write reports what is wrong with standard output
        }
        if (fds[0].revents)
            return true;
        if (asked != Interruption::none)
            return false;
    }
}

Interruption awaitInterruption(std::chrono::milliseconds wait)
{
    if (!watching)
        return Interruption::none;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (asked != Interruption::none)
            return asked;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Interruption::none;
        pollfd wake{wakeDescriptor, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(std::min(left, kParentPollInterval).count()));
    }
}

} // namespace recorder
