/*
 * Starts child processes on pipes and drains their output on a background thread while the test
 * feeds their input. Everything an exec needs is allocated before the fork, since a forked child
 * of a threaded process may make only async-signal-safe calls. Each pipe end a process does not
 * use is closed there, because end of file arrives only when the last copy of a write end is gone.
 * Waiting therefore goes in two steps: the output is collected up to its end, then the process is
 * reaped and its status joined to that output.
 */
#include "support/live.h"

#include "media/posix_io.h"
#include "support/pipe.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {
namespace {

// Argument and environment arrays made before a fork, for a child that may only exec.
struct ExecArguments {
    std::vector<std::string> strings;
    std::vector<std::string> variables;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ExecArguments(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment)
    {
        // Both string vectors are filled completely before any pointer is taken, because a later
        // push_back could move the strings and leave argv or envp dangling.
        strings.push_back(program.string());
        strings.insert(strings.end(), arguments.begin(), arguments.end());
        // The test's entries stand before the inherited ones, so a lookup that scans from the
        // front, as getenv does, finds the test's value when a name occurs twice.
        variables = environment;
        for (char** e = environ; *e; ++e)
            variables.emplace_back(*e);
        for (auto& s : strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& v : variables)
            envp.push_back(v.data());
        envp.push_back(nullptr);
    }
};

} // namespace

pid_t startWithDescriptors(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, std::optional<int> input, int output)
{
    ExecArguments exec(program, arguments, environment);
    const pid_t child = ::fork();
    if (child == 0) {
        if (input)
            ::dup2(*input, STDIN_FILENO);
        else
            ::close(STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        ::_exit(127);
    }
    return child;
}

// The thread uses the other members at once, so thread_ has to stay the last member declared:
// members are constructed in declaration order.
OutputCollector::OutputCollector(media::UniqueFd out, media::UniqueFd err)
    : thread_([this, out = std::move(out), err = std::move(err)]() mutable { collect(std::move(out), std::move(err)); })
{
}

OutputCollector::~OutputCollector()
{
    // The join lasts until both streams end, so an owner has to kill a program that is still
    // running before it destroys its collector.
    if (thread_.joinable())
        thread_.join();
}

void OutputCollector::collect(media::UniqueFd out, media::UniqueFd err)
{
    // The lock is taken for each piece and not around the whole read, so waitFor and output can
    // look at the text while the program runs.
    readOutputs(out.get(), err.get(), [&](int stream, std::string_view bytes) {
        media::MutexLock lock(mutex_);
        (stream == 0 ? outcome_.out : outcome_.err).append(bytes);
        changed_.notify_all();
    });
    out.reset();
    err.reset();
    media::MutexLock lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

bool OutputCollector::waitFor(const std::string& text, std::chrono::milliseconds timeout)
{
    media::UniqueMutexLock lock(mutex_);
    // The search covers all output so far, so text that came before the call, or in two pieces, is
    // found too.
    return changed_.wait_for(lock, timeout,
                             [&]() REQUIRES(mutex_) { return outcome_.out.find(text) != std::string::npos; });
}

Outcome OutputCollector::finish()
{
    // A second call finds the thread already joined and returns the same text; the exit status is
    // filled in by the callers.
    if (thread_.joinable())
        thread_.join();
    media::MutexLock lock(mutex_);
    return outcome_;
}

std::string OutputCollector::output() const
{
    media::MutexLock lock(mutex_);
    return outcome_.out;
}

LiveProgram::LiveProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment)
{
    // With SIGPIPE ignored, writing to a program that has exited fails with EPIPE and does not
    // kill the test. The setting holds for the whole process and is inherited through exec.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe in, out, err;
    ExecArguments exec(program, arguments, environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, exec.argv.data(), exec.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program.string());
    // If the test kept these write ends, the collector would never see end of file; if it kept the
    // read end, a write after the program's exit would not fail.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    input_ = std::move(in.write);
    output_ = std::make_unique<OutputCollector>(std::move(out.read), std::move(err.read));
}

LiveProgram::~LiveProgram()
{
    // The kill comes first because wait blocks until the output ends. A reaped pid is not
    // signalled, as the system may have given it to another process.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    closeInput();
}

bool LiveProgram::send(const Bytes& bytes)
{
    return input_.isValid() && media::writeFully(input_.get(), bytes.data(), bytes.size()) == 0;
}

void LiveProgram::closeInput() { input_.reset(); }

Outcome LiveProgram::wait()
{
    Outcome outcome = output_->finish();
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    reaped_ = true;
    outcome.status = statusOf(wstatus);
    return outcome;
}

ParentedRecorder::ParentedRecorder(const std::filesystem::path& program, const std::vector<std::string>& environment,
                                   bool holdInput)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Orphans of the test's children come to the test, which reaps the recorder itself.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The test's bytes go through relay to the parent and through in to the recorder; told carries
    // the recorder's pid back to the test.
    Pipe relay, in, out, err, told;
    ExecArguments exec(program, {}, environment);
    parent_ = ::fork();
    if (parent_ < 0)
        throw std::runtime_error("fork");
    if (parent_ == 0) {
        // The parent: only calls that are safe after a fork in a threaded process.
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(in.read.get(), 0);
            ::dup2(out.write.get(), 1);
            ::dup2(err.write.get(), 2);
            ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
            ::_exit(127);
        }
        [[maybe_unused]] ssize_t ignored = ::write(told.write.get(), &child, sizeof child);
        // The parent lives on in pause, so a copy of out or err left here would keep the collector
        // waiting after the recorder's exit. Its own copy of relay's write end would likewise hide
        // the end of the relay.
        in.read.reset();
        out.write.reset();
        err.write.reset();
        relay.write.reset();
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(relay.read.get(), chunk, sizeof chunk);
            if (n <= 0)
                break;
            // A write may take only part of the chunk: if 40000 of 65536 bytes go, done becomes
            // 40000 and the next write offers the other 25536.
            for (ssize_t done = 0; done < n;) {
                const ssize_t wrote = ::write(in.write.get(), chunk + done, static_cast<std::size_t>(n - done));
                if (wrote <= 0)
                    ::_exit(1);
                done += wrote;
            }
        }
        // Until it is killed, the parent lives on.
        for (;;)
            ::pause();
    }
    in.read.reset();
    out.write.reset();
    err.write.reset();
    relay.read.reset();
    told.write.reset();
    // The test has closed its own write end of told, so a parent that dies before reporting gives
    // a short read here, not an endless wait.
    if (::read(told.read.get(), &recorder_, sizeof recorder_) != sizeof recorder_)
        throw std::runtime_error("the parent did not start the recorder");
    told.read.reset();
    // The end not chosen closes with the local pipes when the constructor returns. With holdInput
    // the parent then reads end of file from relay and goes on to pause.
    input_ = holdInput ? std::move(in.write) : std::move(relay.write);
    output_ = std::make_unique<OutputCollector>(std::move(out.read), std::move(err.read));
}

ParentedRecorder::~ParentedRecorder()
{
    // The parent dies first so that the recorder becomes the test's child, which the waitpid in
    // wait needs.
    if (parent_ > 0) {
        ::kill(parent_, SIGKILL);
        ::waitpid(parent_, nullptr, 0);
    }
    if (!reaped_) {
        ::kill(recorder_, SIGKILL);
        wait();
    }
    input_.reset();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

bool ParentedRecorder::send(const Bytes& bytes)
{
    return input_.isValid() && media::writeFully(input_.get(), bytes.data(), bytes.size()) == 0;
}

void ParentedRecorder::killParent()
{
    ::kill(parent_, SIGKILL);
    ::waitpid(parent_, nullptr, 0);
    // Marks the parent as reaped, so the destructor does not signal its old pid.
    parent_ = -1;
}

Outcome ParentedRecorder::wait()
{
    Outcome outcome = output_->finish();
    int wstatus = 0;
    ::waitpid(recorder_, &wstatus, 0);
    reaped_ = true;
    outcome.status = statusOf(wstatus);
    return outcome;
}

} // namespace testing_support
