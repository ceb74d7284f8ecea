// What reading a pipe of raw frames costs the reader alone, for a pipe size and a read size:
// the part of the recorder's CPU that no recorder fed through a pipe can avoid. A writer child
// writes the frames (WxH RGBA, each in one write, as a parent that writes each packet whole
// does) into a pipe; a reader child reads it to its end, READ bytes at a time, with blocking
// reads, and does nothing else with the bytes. For each case it prints the reader's CPU (user and
// system, from wait4) a GB, and a minute of 1920x1080 RGBA at 30 fps (14.9 GB), the median of
// the runs.
//
//   pellori_bench_pipe [--frames N] [--size WxH] [--runs N] [PIPE:READ...]
//
// PIPE and READ are byte counts with an optional K or M (1024-based); default cases 1M:1M
// (what the recorder asks and reads), 1M:256K, 1M:64K, 256K:256K, 64K:64K and 4M:4M. A pipe
// above /proc/sys/fs/pipe-max-size (1 MiB unless changed) needs CAP_SYS_RESOURCE; the size the
// pipe got is printed (a refused size leaves the default, 64 KiB). Run it pinned to two cores (taskset -c 0,1), the machine otherwise idle.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "pellori_bench_pipe: %s\n", message.c_str());
    std::exit(2);
}

std::size_t bytesOf(const std::string& text)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    std::size_t scale = 1;
    if (*end == 'K')
        scale = 1024, ++end;
    else if (*end == 'M')
        scale = 1024 * 1024, ++end;
    if (end == text.c_str() || *end != '\0' || value == 0)
        die("not a byte count: " + text);
    return std::size_t(value) * scale;
}

struct Case {
    std::size_t pipe;
    std::size_t read;
};

struct Result {
    double cpu;     // the reader's user and system seconds
    int pipeGiven;  // the pipe's size after asking for c.pipe (F_GETPIPE_SZ)
};

void writeFrames(int fd, std::size_t frameBytes, int frames)
{
    std::vector<std::uint8_t> frame(frameBytes);
    for (std::size_t i = 0; i < frameBytes; ++i)
        frame[i] = std::uint8_t(i * 7 + i / 4096);
    for (int f = 0; f < frames; ++f)
        for (std::size_t off = 0; off < frameBytes;) {
            const ssize_t n = ::write(fd, frame.data() + off, frameBytes - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _exit(1);
            off += std::size_t(n);
        }
}

std::uint64_t readAll(int fd, std::size_t readBytes)
{
    std::vector<std::uint8_t> buffer(readBytes);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? total : 0;
        total += std::uint64_t(n);
    }
}

Result runCase(const Case& c, std::size_t frameBytes, int frames)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        die(std::string("pipe: ") + std::strerror(errno));
    ::fcntl(ends[1], F_SETPIPE_SZ, int(c.pipe));
    const int given = ::fcntl(ends[1], F_GETPIPE_SZ);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(ends[0]);
        writeFrames(ends[1], frameBytes, frames);
        _exit(0);
    }
    ::close(ends[1]);
    const pid_t reader = ::fork();
    if (reader == 0) {
        const std::uint64_t expected = std::uint64_t(frameBytes) * std::uint64_t(frames);
        _exit(readAll(ends[0], c.read) == expected ? 0 : 1);
    }
    ::close(ends[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(reader, &status, 0, &usage);
    int writerStatus = 0;
    ::waitpid(writer, &writerStatus, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !WIFEXITED(writerStatus) || WEXITSTATUS(writerStatus) != 0)
        die("the reader did not get every byte");
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {cpu, given};
}

} // namespace

int main(int argc, char** argv)
{
    int frames = 900, runs = 3;
    std::size_t width = 1920, height = 1080;
    std::vector<Case> cases;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--frames")
            frames = std::max(1, std::atoi(value().c_str()));
        else if (a == "--runs")
            runs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--size") {
            const std::string v = value();
            if (std::sscanf(v.c_str(), "%zux%zu", &width, &height) != 2 || width == 0 || height == 0)
                die("--size takes WxH");
        } else if (const auto colon = a.find(':'); colon != std::string::npos && a.rfind("--", 0) != 0)
            cases.push_back({bytesOf(a.substr(0, colon)), bytesOf(a.substr(colon + 1))});
        else
            die("unknown argument " + a);
    }
    if (cases.empty())
        cases = {{1 << 20, 1 << 20}, {1 << 20, 256 << 10}, {1 << 20, 64 << 10},
                 {256 << 10, 256 << 10}, {64 << 10, 64 << 10}, {4 << 20, 4 << 20}};
    const std::size_t frameBytes = width * height * 4;
    const double gigabytes = double(frameBytes) * frames / 1e9;
    const double talkMinuteGb = 1920.0 * 1080 * 4 * 30 * 60 / 1e9;
    std::printf("%d frames of %zux%zu RGBA (%.2f GB) a run, median of %d runs\n", frames, width, height, gigabytes, runs);
    std::printf("%10s %10s %12s %14s %22s\n", "pipe", "read", "pipe given", "reader s/GB", "s per 1080p30 minute");
    for (const Case& c : cases) {
        std::vector<double> cpu;
        int given = 0;
        for (int r = 0; r < runs; ++r) {
            const Result result = runCase(c, frameBytes, frames);
            cpu.push_back(result.cpu);
            given = result.pipeGiven;
        }
        std::sort(cpu.begin(), cpu.end());
        const double perGb = cpu[cpu.size() / 2] / gigabytes;
        std::printf("%10zu %10zu %12d %14.3f %22.2f\n", c.pipe, c.read, given, perGb, perGb * talkMinuteGb);
        std::printf("RESULT pipe pipe=%zu read=%zu given=%d s_per_gb=%.4f s_per_talk_minute=%.3f\n", c.pipe, c.read, given,
                    perGb, perGb * talkMinuteGb);
    }
    return 0;
}
