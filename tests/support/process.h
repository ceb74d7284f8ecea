#pragma once

// Runs the programs as the parent application does: bytes piped into standard input, every
// byte of standard output kept, the exit status checked.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error (the programs write none)
    int status = -1;  // exit status, or 128 + signal
    std::vector<std::string> lines() const;
};

// Writes to the child's standard input; a closed pipe (the child stopped reading) ends it.
using Feeder = std::function<void(int fd)>;

std::filesystem::path binary(const std::string& name);
// The environment entries that preload the test library `shim` (tests/shims/<shim>.c) into a
// program started by run: LD_PRELOAD, and the sanitizer builds' option that lets a library
// without their runtime come first.
std::vector<std::string> preloaded(const std::string& shim);

// Runs `program` with `arguments`, feeds standard input with `feed` and closes it, collects
// the output until the program exits.
Outcome run(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Feeder& feed);
Outcome run(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Bytes& input);
Outcome run(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Feeder& feed,
            const std::vector<std::string>& environment);
// The same with `environment` entries ("NAME=value") added to the program's environment.
Outcome run(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Bytes& input,
            const std::vector<std::string>& environment);
// Standard input is the file at `input`; `consumed` receives how far the program read it.
Outcome runFromFile(const std::filesystem::path& program, const std::filesystem::path& input, std::uint64_t& consumed);

// A child's status as Outcome::status gives it: its exit status, or 128 + the signal that
// ended it, from what waitpid reported.
int statusOf(int waitStatus);
// Waits up to `limit` for the child process `pid` to end: its status as statusOf gives it, or
// -1 when it still runs, for which it is then killed (and waited for).
int exitStatusWithin(int pid, std::chrono::milliseconds limit);

// Reads standard output (`out`, stream 0) and standard error (`err`, stream 1) as the bytes come,
// until both are closed; the descriptors stay open.
void readOutputs(int out, int err, const std::function<void(int stream, std::string_view bytes)>& received);

// Writes all bytes to `fd`, ignoring a closed pipe.
void writeAll(int fd, const std::uint8_t* data, std::size_t size);

// A shell command's standard output and exit status (for ffprobe, ffmpeg, pactl).
struct CommandResult {
    int status = -1;
    std::string out;
};
CommandResult shell(const std::string& command);
// Only the output.
inline std::string capture(const std::string& command) { return shell(command).out; }

// The recovery folders ("<output>.recovery-…") that failed recordings left in `dir` beside the
// output named `output`, in name order.
std::vector<std::filesystem::path> recoveryFolders(const std::filesystem::path& dir, const std::string& output);

// Whether process `pid` (0: this process) holds open a file in `dir` that has no name yet (one
// created with O_TMPFILE, which the kernel shows as "<dir>/#<inode> (deleted)") and that others
// may read once it is published: a movie being written, not one of the private audio spools.
bool holdsUnnamedFileIn(int pid, const std::filesystem::path& dir);

// The names in `dir` that start with `prefix`, in name order.
std::vector<std::string> entriesStartingWith(const std::filesystem::path& dir, const std::string& prefix);

// A fresh folder removed with the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace testing_support
