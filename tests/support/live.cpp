#include "support/live.h"

#include "media/posix_io.h"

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

std::array<int, 2> makePipe()
{
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    return fds;
}

int exitStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

// Argument and environment arrays made before a fork, for a child that may only exec.
struct ExecArguments {
    std::vector<std::string> strings;
    std::vector<std::string> variables;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ExecArguments(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment)
    {
        strings.push_back(program.string());
        strings.insert(strings.end(), arguments.begin(), arguments.end());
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

OutputCollector::OutputCollector(int out, int err) : thread_([this, out, err] { collect(out, err); }) {}

OutputCollector::~OutputCollector()
{
    if (thread_.joinable())
        thread_.join();
}

void OutputCollector::collect(int out, int err)
{
    readOutputs(out, err, [&](int stream, std::string_view bytes) {
        std::lock_guard lock(mutex_);
        (stream == 0 ? outcome_.out : outcome_.err).append(bytes);
        changed_.notify_all();
    });
    ::close(out);
    ::close(err);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

bool OutputCollector::waitFor(const std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return outcome_.out.find(text) != std::string::npos; });
}

Outcome OutputCollector::finish()
{
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    return outcome_;
}

std::string OutputCollector::output() const
{
    std::lock_guard lock(mutex_);
    return outcome_.out;
}

LiveProgram::LiveProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment)
{
    std::signal(SIGPIPE, SIG_IGN);
    const auto in = makePipe(), out = makePipe(), err = makePipe();
    ExecArguments exec(program, arguments, environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, exec.argv.data(), exec.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + program.string());
    }
    input_ = in[1];
    output_ = std::make_unique<OutputCollector>(out[0], err[0]);
}

LiveProgram::~LiveProgram()
{
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    closeInput();
}

bool LiveProgram::send(const Bytes& bytes) { return input_ >= 0 && media::writeFully(input_, bytes.data(), bytes.size()) == 0; }

void LiveProgram::closeInput()
{
    if (input_ >= 0)
        ::close(input_);
    input_ = -1;
}

Outcome LiveProgram::wait()
{
    Outcome outcome = output_->finish();
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    reaped_ = true;
    outcome.status = exitStatus(wstatus);
    return outcome;
}

ParentedRecorder::ParentedRecorder(const std::filesystem::path& program, const std::vector<std::string>& environment,
                                   bool holdInput)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Orphans of the test's children come to the test, which reaps the recorder itself.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const auto relay = makePipe(), in = makePipe(), out = makePipe(), err = makePipe(), told = makePipe();
    ExecArguments exec(program, {}, environment);
    parent_ = ::fork();
    if (parent_ < 0)
        throw std::runtime_error("fork");
    if (parent_ == 0) {
        // The parent: only calls that are safe after a fork in a threaded process.
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
            ::_exit(127);
        }
        [[maybe_unused]] ssize_t ignored = ::write(told[1], &child, sizeof child);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        ::close(relay[1]);
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(relay[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t wrote = ::write(in[1], chunk + done, static_cast<std::size_t>(n - done));
                if (wrote <= 0)
                    ::_exit(1);
                done += wrote;
            }
        }
        // Until it is killed, the parent lives on.
        for (;;)
            ::pause();
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(relay[0]);
    ::close(told[1]);
    if (::read(told[0], &recorder_, sizeof recorder_) != sizeof recorder_)
        throw std::runtime_error("the parent did not start the recorder");
    ::close(told[0]);
    if (holdInput) {
        ::close(relay[1]);
        input_ = in[1];
    } else {
        ::close(in[1]);
        input_ = relay[1];
    }
    output_ = std::make_unique<OutputCollector>(out[0], err[0]);
}

ParentedRecorder::~ParentedRecorder()
{
    if (parent_ > 0) {
        ::kill(parent_, SIGKILL);
        ::waitpid(parent_, nullptr, 0);
    }
    if (!reaped_) {
        ::kill(recorder_, SIGKILL);
        wait();
    }
    if (input_ >= 0)
        ::close(input_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

bool ParentedRecorder::send(const Bytes& bytes)
{
    return input_ >= 0 && media::writeFully(input_, bytes.data(), bytes.size()) == 0;
}

void ParentedRecorder::killParent()
{
    ::kill(parent_, SIGKILL);
    ::waitpid(parent_, nullptr, 0);
    parent_ = -1;
}

Outcome ParentedRecorder::wait()
{
    Outcome outcome = output_->finish();
    int wstatus = 0;
    ::waitpid(recorder_, &wstatus, 0);
    reaped_ = true;
    outcome.status = exitStatus(wstatus);
    return outcome;
}

} // namespace testing_support
