/*
 * Starts programs with their standard streams redirected and gathers what they print and how they
 * end. The run overloads lead to one that feeds input on a second thread while the calling thread
 * polls both output pipes, then reaps the child and joins the feeder. Input from a file skips the
 * feeder and reads the shared file offset afterwards. The rest are helpers for shell commands, for
 * looking into folders and open descriptors, and for temporary folders.
 */
#include "support/process.h"

#include "media/posix_io.h"
#include "media/unique_fd.h"
#include "support/pipe.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testing_support {

std::vector<std::string> Outcome::lines() const
{
    std::vector<std::string> result;
    std::size_t start = 0;
    // "a\n\nb" gives "a", "" and "b"; a final newline adds no empty line, and a last line without
    // one is kept.
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(out.substr(start));
            break;
        }
        result.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::filesystem::path binary(const std::string& name) { return std::filesystem::path(PELLORI_BIN_DIR) / name; }

std::vector<std::string> preloaded(const std::string& shim)
{
    // The new entry precedes the inherited one in the child's environment and would hide it, so
    // the inherited options are appended: detect_leaks=0 becomes
    // verify_asan_link_order=0:detect_leaks=0.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + binary("libpellori_" + shim + ".so").string(),
            std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asan ? std::string(":") + asan : "")};
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size) { media::writeFully(fd, data, size); }

namespace {

// A started program whose output is still to be read.
struct Child {
    pid_t pid = 0;
    Pipe out, err;
};

// Leaves the child running with only the read ends of its output pipes open here; finish must
// follow to drain them and reap it. `input` stays the caller's to close.
void start(Child& child, const std::filesystem::path& program, const std::vector<std::string>& arguments, int input,
           const std::vector<std::string>& environment = {})
{
    // A feeder writing to a child that stopped reading then gets an error instead of a signal that
    // would end the test.
    std::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, child.out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, child.err.write.get(), 2);
    std::vector<std::string> strings = {program.string()};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The strings are complete by now; adding one later could move them and leave argv pointing at
    // freed memory.
    for (auto& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    for (char** e = environ; *e; ++e)
        variables.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    // posix_spawn returns the error number itself, and it does not search PATH for the program.
    int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program.string());
    // The read ends report end of file only when no write end is left, this process's own
    // included.
    child.out.write.reset();
    child.err.write.reset();
}

Outcome finish(Child& child)
{
    Outcome outcome;
    // Reading comes before waitpid: a child with more output than a pipe holds would block and
    // never exit.
    readOutputs(child.out.read.get(), child.err.read.get(), [&](int stream, std::string_view bytes) {
        (stream == 0 ? outcome.out : outcome.err).append(bytes);
    });
    int wstatus = 0;
    ::waitpid(child.pid, &wstatus, 0);
    outcome.status = statusOf(wstatus);
    return outcome;
}

} // namespace

// Exit status 3 stays 3, while an end by SIGKILL (9) becomes 137.
int statusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus); }

int exitStatusWithin(int pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int waitStatus = 0;
    // With WNOHANG, waitpid returns 0 as long as the child runs.
    while (::waitpid(pid, &waitStatus, WNOHANG) == 0) {
        // The killed child is reaped too, so no zombie stays. No status from statusOf is negative,
        // which keeps -1 distinct.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &waitStatus, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return statusOf(waitStatus);
}

void readOutputs(int out, int err, const std::function<void(int stream, std::string_view bytes)>& received)
{
    // Both streams are polled together, since a child could block on one while the other was being
    // read to its end. The array index is the stream number passed to `received`.
    std::array<pollfd, 2> fds = {pollfd{out, POLLIN, 0}, pollfd{err, POLLIN, 0}};
    int open = 2;
    char chunk[65536];
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            // A signal that interrupts poll is no end of output, so the wait is repeated.
            if (errno == EINTR)
                continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A closed pipe may report POLLHUP without POLLIN; skipping it would make the loop
            // spin. The read then returns what is left, or 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                // poll passes over negative descriptors, so the finished stream no longer wakes
                // it. The real descriptor remains its owner's.
                fds[i].fd = -1;
                --open;
            } else {
                received(static_cast<int>(i), std::string_view(chunk, static_cast<std::size_t>(n)));
            }
        }
    }
}

Outcome run(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Feeder& feed,
                const std::vector<std::string>& environment)
{
    Pipe in;
    Child child;
    start(child, program, arguments, in.read.get(), environment);
    // With this copy open, a feeder whose child has stopped reading would fill the pipe and block
    // instead of getting an error.
    in.read.reset();
    // Feeding needs its own thread: a child that writes while it reads could fill its output pipe
    // and stop taking input. Holding `feed` by reference works because the thread is joined before
    // return.
    std::thread feeder([&feed, writeEnd = std::move(in.write)]() mutable {
        feed(writeEnd.get());
        // Closing the write end is what gives the child its end of input.
        writeEnd.reset();
    });
    Outcome outcome = finish(child);
    feeder.join();
    return outcome;
}

Outcome run(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Feeder& feed)
{
    return run(program, arguments, feed, std::vector<std::string>{});
}

Outcome run(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Bytes& input,
            const std::vector<std::string>& environment)
{
    return run(program, arguments, Feeder([&input](int fd) { writeAll(fd, input.data(), input.size()); }), environment);
}

Outcome run(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Bytes& input)
{
    return run(program, arguments, [&input](int fd) { writeAll(fd, input.data(), input.size()); });
}

Outcome runFromFile(const std::filesystem::path& program, const std::filesystem::path& input, std::uint64_t& consumed)
{
    const media::UniqueFd file(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isValid())
        throw std::runtime_error("cannot open " + input.string());
    Child child;
    start(child, program, {}, file.get());
    // The offset is final only once the child has exited, so this comes before lseek. It counts
    // bytes the program read ahead into a buffer, used or not.
    Outcome outcome = finish(child);
    // The child shared this open file, and with it the offset it read up to.
    consumed = static_cast<std::uint64_t>(::lseek(file.get(), 0, SEEK_CUR));
    return outcome;
}

CommandResult shell(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    // The status stays -1 when the shell could not be started.
    if (!pipe)
        return result;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.out.append(chunk, n);
    const int status = ::pclose(pipe);
    // An end by signal gives -1 here, not 128 + signal as in statusOf.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::filesystem::path> recoveryFolders(const std::filesystem::path& dir, const std::string& output)
{
    std::vector<std::filesystem::path> found;
    // Plain files with a matching name are skipped. For output a.mp4 the prefix is
    // "a.mp4.recovery-".
    for (const std::string& name : entriesStartingWith(dir, output + ".recovery-"))
        if (std::filesystem::is_directory(dir / name))
            found.push_back(dir / name);
    return found;
}

bool holdsUnnamedFileIn(int pid, const std::filesystem::path& dir)
{
    const std::filesystem::path descriptors =
        pid == 0 ? std::filesystem::path("/proc/self/fd") : std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    // The kernel shows resolved paths, so a `dir` reached through a symbolic link would not match
    // unless made canonical. canonical throws when `dir` does not exist.
    const std::string unnamed = (std::filesystem::canonical(dir) / "#").string();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
        // A descriptor can close between listing and reading; the error then just rules that entry
        // out.
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        struct stat info;
        // stat follows the /proc link to the open file itself, though it has no name, and so
        // yields its mode.
        if (!error && target.starts_with(unnamed) && target.ends_with(" (deleted)") &&
            ::stat(entry.path().c_str(), &info) == 0 && (info.st_mode & S_IROTH))
            return true;
    }
    return false;
}

std::vector<std::string> entriesStartingWith(const std::filesystem::path& dir, const std::string& prefix)
{
    std::vector<std::string> found;
    // Throws when `dir` cannot be opened.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(prefix))
            found.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sorting makes results comparable.
    std::sort(found.begin(), found.end());
    return found;
}

TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place, so the string holds the real name only after the
    // call.
    std::string pattern = (std::filesystem::temp_directory_path() / "pellori-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error code form keeps a failed removal from throwing out of the destructor, which would
    // end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace testing_support
