/*
 * Runs the recorder as a child process with pipes on its standard input and output, and turns its
 * wait status into words. The caller checks the program, spawns it, writes to one pipe while
 * reading the other, and closes the input before waiting. Failures up to the spawn are thrown as
 * runtime errors.
 */
#include "demo/recorder_process.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace demo {

void checkRecorder(const fs::path& program)
{
    if (::access(program.c_str(), X_OK) != 0)
        throw std::runtime_error("cannot run the recorder " + program.string() + ": " + systemMessage(errno) +
                                 " (use --recorder PATH)");
}

Child spawnRecorder(const fs::path& program)
{
    // Close-on-exec keeps our ends out of the child, so it sees end of input when we close ours.
    media::PipeEnds input = media::makePipe(O_CLOEXEC);
    // Skipped when the first pipe failed, so the single test below covers both.
    media::PipeEnds output = input.read.isValid() ? media::makePipe(O_CLOEXEC) : media::PipeEnds{};
    if (!output.read.isValid())
        throw std::runtime_error("cannot create pipes: " + systemMessage(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates lose close-on-exec, so the child keeps just these two pipe ends.
    posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
    // We ignore SIGPIPE; the recorder should not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::string path = program.string();
    char* arguments[] = {path.data(), nullptr};
    Child child;
    int error = ::posix_spawn(&child.pid, path.c_str(), &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Were output.write left open here, the status reader would never see end of file; with
    // input.read open, writing to a dead recorder would block instead of giving EPIPE.
    input.read.reset();
    output.write.reset();
    child.input = std::move(input.write);
    child.output = std::move(output.read);
    if (error != 0)
        throw std::runtime_error("cannot start " + path + ": " + systemMessage(error));
    // A 1 MiB pipe moves a frame in far fewer wake-ups than the default 64 KiB; optional.
    ::fcntl(child.input.get(), F_SETPIPE_SZ, 1 << 20);
    return child;
}

// Takes the raw wait status: 256 gives "exit status 1", while 9 means death by SIGKILL.
std::string describeStatus(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + ::strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

int waitFor(pid_t pid, rusage& usage)
{
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries. Success reaps the child, after which its
    // pid must not be used.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace demo
