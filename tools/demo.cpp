// pellori_demo: plays the presentation app's part towards PelloriRecorder. It starts the
// recorder as a child, feeds it a synthetic slide deck (or raw frames from a file) and a tone
// through the recorder's standard input, and shows the recorder's progress as it goes.

#include "slide_deck.h"

#include "media/unique_fd.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

static_assert(std::endian::native == std::endian::little, "packets are written in host byte order");

constexpr int kMinimumDimension = 16;
constexpr int kMaximumDimension = 3840;
constexpr std::int64_t kMaximumPixels = 3840 * 2160;
constexpr int kMaximumFps = 60;
constexpr std::size_t kMaximumConfiguration = 16384;

enum PacketType : std::uint8_t { kFrame = 1, kAudio = 2, kPause = 3, kResume = 4, kStop = 5 };
constexpr std::size_t kHeaderSize = 13;

constexpr std::int64_t kSampleRate = 48000;
constexpr std::uint32_t kChannels = 2;
constexpr std::int64_t kAudioBlock = kSampleRate / 50; // 20 ms
constexpr int kToneHz = 440;
constexpr double kToneAmplitude = 0.3;

constexpr double kPauseAtFraction = 0.4;
constexpr auto kPauseLength = 1s;

// ---------------------------------------------------------------------------------------------
// Command line

struct Options {
    int width = 1280;
    int height = 720;
    int fps = 30;
    double seconds = 10;
    fs::path outParent = "out";
    fs::path recorder;
    fs::path raw;
    fs::path dump;
    bool fast = false;
    bool audio = true;
    bool pause = true;
    bool quiet = false;
    bool motion = false;

    std::int64_t frameCount() const { return std::max<std::int64_t>(1, std::llround(seconds * fps)); }
    std::size_t frameBytes() const { return static_cast<std::size_t>(width) * height * 4; }
};

constexpr std::string_view kUsage = R"(Usage: pellori_demo [options]

Starts PelloriRecorder and records a synthetic slide deck with a 440 Hz tone, pausing once,
the way the presentation app drives it. The movie goes to a fresh folder
<out>/demo-YYYYmmdd-HHMMSS[-n]/demo.mp4.

Options:
  --size WxH        frame size (default 1280x720; even, 16..3840, at most 3840x2160 pixels)
  --fps N           frames per second, 1..60 (default 30)
  --seconds S       length of the recording timeline (default 10)
  --out DIR         parent folder of the run folder (default ./out)
  --recorder PATH   the recorder program (default: PelloriRecorder beside this program)
  --raw FILE        replay raw RGBA frames (W*H*4 bytes each) from FILE, looping over it
  --motion          full-motion frames (every pixel changes every frame) instead of slides
  --fast            send frames as fast as the recorder takes them instead of in real time
  --no-audio        send no presentation audio
  --no-pause        do not pause and resume
  --quiet           no progress display; print only the final summary
  --dump FILE       write the rendered RGBA frames to FILE and exit; no recorder is started
  --help            show this text
)";

[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "pellori_demo: %s\nTry 'pellori_demo --help'.\n", message.c_str());
    std::exit(2);
}

template <typename Number>
Number parseNumber(std::string_view text, std::string_view option)
{
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        usageError("invalid value '" + std::string(text) + "' for " + std::string(option));
    return value;
}

void parseSize(std::string_view text, Options& options)
{
    std::size_t x = text.find_first_of("xX");
    if (x == std::string_view::npos)
        usageError("--size wants WxH, e.g. 1280x720");
    options.width = parseNumber<int>(text.substr(0, x), "--size");
    options.height = parseNumber<int>(text.substr(x + 1), "--size");
}

// The recorder enforces the same limits; checking them here gives a clearer message than a
// failed recording.
void validate(const Options& options)
{
    for (int side : {options.width, options.height})
        if (side < kMinimumDimension || side > kMaximumDimension || side % 2 != 0)
            usageError("width and height must be even and within 16..3840");
    if (static_cast<std::int64_t>(options.width) * options.height > kMaximumPixels)
        usageError("a frame may hold at most 3840x2160 pixels");
    if (options.fps < 1 || options.fps > kMaximumFps)
        usageError("--fps must be within 1..60");
    if (!(options.seconds > 0) || options.seconds > 24 * 3600)
        usageError("--seconds must be positive (and at most a day)");
    if (!options.raw.empty() && !options.dump.empty())
        usageError("--raw and --dump do not go together");
    if (!options.raw.empty() && options.motion)
        usageError("--raw and --motion do not go together");
}

fs::path besideThisProgram(const char* name)
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path(name) : self.parent_path() / name;
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        std::string_view name = argument;
        std::optional<std::string_view> inlineValue;
        if (std::size_t equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            inlineValue = argument.substr(equals + 1);
        }
        auto value = [&]() -> std::string_view {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= argc)
                usageError(std::string(name) + " needs a value");
            return argv[++i];
        };

        if (name == "--help" || name == "-h") {
            std::fputs(kUsage.data(), stdout);
            std::exit(0);
        } else if (name == "--size") {
            parseSize(value(), options);
        } else if (name == "--fps") {
            options.fps = parseNumber<int>(value(), name);
        } else if (name == "--seconds") {
            options.seconds = parseNumber<double>(value(), name);
        } else if (name == "--out") {
            options.outParent = value();
        } else if (name == "--recorder") {
            options.recorder = value();
        } else if (name == "--raw") {
            options.raw = value();
        } else if (name == "--dump") {
            options.dump = value();
        } else if (name == "--fast") {
            options.fast = true;
        } else if (name == "--no-audio") {
            options.audio = false;
        } else if (name == "--no-pause") {
            options.pause = false;
        } else if (name == "--quiet") {
            options.quiet = true;
        } else if (name == "--motion") {
            options.motion = true;
        } else {
            usageError("unknown option '" + std::string(argument) + "'");
        }
    }
    if (options.recorder.empty())
        options.recorder = besideThisProgram("PelloriRecorder");
    validate(options);
    return options;
}

std::string systemMessage(int error)
{
    return std::system_category().message(error);
}

// ---------------------------------------------------------------------------------------------
// Frames

// Where a frame's bytes lie in an unchanging file, so that they can be spliced into the pipe.
struct FileSlice {
    int fd = -1;
    off_t offset = 0;
};

// Raw frames from a file. Replayed frames are spliced from the page cache into the recorder's
// pipe, so the replay costs the driver next to nothing and a benchmark sees the recorder's
// own work; the mapping serves where splicing is not possible.
class RawFile final : public demo::FrameSource {
public:
    RawFile(const fs::path& path, std::size_t frameBytes) : frameBytes_(frameBytes)
    {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_.isValid())
            throw std::runtime_error("cannot open " + path.string() + ": " + systemMessage(errno));
        struct stat info {};
        if (::fstat(fd_.get(), &info) != 0 || static_cast<std::size_t>(info.st_size) < frameBytes) {
            throw std::runtime_error(path.string() + " holds less than one frame of " + std::to_string(frameBytes) +
                                     " bytes (check --size)");
        }
        frames_ = static_cast<std::size_t>(info.st_size) / frameBytes;
        mappedBytes_ = frames_ * frameBytes;
        void* mapping = ::mmap(nullptr, mappedBytes_, PROT_READ, MAP_SHARED, fd_.get(), 0);
        if (mapping == MAP_FAILED) {
            const int error = errno;
            throw std::runtime_error("cannot map " + path.string() + ": " + systemMessage(error));
        }
        ::madvise(mapping, mappedBytes_, MADV_SEQUENTIAL);
        data_ = static_cast<const std::uint8_t*>(mapping);
    }

    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;
    ~RawFile() override
    {
        ::munmap(const_cast<std::uint8_t*>(data_), mappedBytes_);
    }

    std::span<const std::uint8_t> frame(std::int64_t index) override
    {
        return {data_ + start(index), frameBytes_};
    }

    FileSlice slice(std::int64_t index) const { return {fd_.get(), static_cast<off_t>(start(index))}; }

private:
    std::size_t start(std::int64_t index) const { return static_cast<std::size_t>(index) % frames_ * frameBytes_; }

    media::UniqueFd fd_;
    std::size_t frameBytes_;
    std::size_t frames_ = 0;
    std::size_t mappedBytes_ = 0;
    const std::uint8_t* data_ = nullptr;
};

std::unique_ptr<demo::FrameSource> makeFrameSource(const Options& options)
{
    if (!options.raw.empty())
        return std::make_unique<RawFile>(options.raw, options.frameBytes());
    if (options.motion)
        return demo::makeMotionDeck(options.width, options.height, options.frameCount());
    return demo::makeSlideDeck(options.width, options.height, options.fps, options.frameCount());
}

// Frame i sits at i/fps seconds on the recording timeline, pauses included.
std::uint64_t frameTimestamp(std::int64_t index, int fps)
{
    return static_cast<std::uint64_t>(index) * 1'000'000 / static_cast<std::uint64_t>(fps);
}

// ---------------------------------------------------------------------------------------------
// Writing to the recorder

// Writes every piece, resuming after short writes. False with errno set on failure.
bool writeAll(int fd, std::span<iovec> pieces)
{
    std::size_t next = 0;
    while (next < pieces.size()) {
        ssize_t written = ::writev(fd, pieces.data() + next, static_cast<int>(pieces.size() - next));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        auto left = static_cast<std::size_t>(written);
        while (next < pieces.size() && left >= pieces[next].iov_len)
            left -= pieces[next++].iov_len;
        if (left > 0) {
            pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
            pieces[next].iov_len -= left;
        }
    }
    return true;
}

iovec piece(std::span<const std::uint8_t> bytes)
{
    return {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
}

template <typename Value>
void putLittle(std::uint8_t* into, Value value)
{
    std::memcpy(into, &value, sizeof value);
}

class PacketWriter {
public:
    explicit PacketWriter(int fd) : fd_(fd) {}

    bool configuration(const std::string& json)
    {
        std::array<std::uint8_t, 4> length{};
        putLittle(length.data(), static_cast<std::uint32_t>(json.size()));
        std::span<const std::uint8_t> text{reinterpret_cast<const std::uint8_t*>(json.data()), json.size()};
        std::array<iovec, 2> pieces{piece(length), piece(text)};
        return send(pieces);
    }

    // The payload goes out from the caller's buffer: a 4K frame is never copied. With a file
    // slice holding the same bytes, they are spliced from there instead.
    bool packet(PacketType type, std::uint64_t timestamp, std::span<const std::uint8_t> payload = {},
                std::optional<FileSlice> source = std::nullopt)
    {
        std::array<std::uint8_t, kHeaderSize> header{};
        header[0] = type;
        putLittle(header.data() + 1, timestamp);
        putLittle(header.data() + 9, static_cast<std::uint32_t>(payload.size()));
        if (source && splicing_) {
            std::array<iovec, 1> pieces{piece(header)};
            return send(pieces) && splice(*source, payload);
        }
        std::array<iovec, 2> pieces{piece(header), piece(payload)};
        return send(pieces);
    }

    // Why the last write failed; empty while all went well.
    const std::string& error() const { return error_; }

private:
    bool send(std::span<iovec> pieces)
    {
        if (!error_.empty())
            return false;
        if (writeAll(fd_, pieces))
            return true;
        return failed();
    }

    // Falls back to writing for good where the file system cannot splice.
    bool splice(FileSlice source, std::span<const std::uint8_t> payload)
    {
        std::size_t done = 0;
        while (done < payload.size()) {
            ssize_t moved = ::splice(source.fd, &source.offset, fd_, nullptr, payload.size() - done, SPLICE_F_MORE);
            if (moved < 0 && errno == EINTR)
                continue;
            if (moved < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) {
                splicing_ = false;
                std::array<iovec, 1> pieces{piece(payload)};
                return send(pieces);
            }
            if (moved <= 0) {
                if (moved == 0)
                    errno = EIO; // the file shrank under us
                return failed();
            }
            done += static_cast<std::size_t>(moved);
        }
        return true;
    }

    bool failed()
    {
        error_ = errno == EPIPE ? "the recorder closed its input"
                                : "writing to the recorder failed: " + systemMessage(errno);
        return false;
    }

    int fd_;
    bool splicing_ = true;
    std::string error_;
};

// A continuous sine; its sample count is also the audio's position on the timeline.
class Tone {
public:
    std::int64_t position() const { return position_; }

    // The payload of an audio packet with the next `frames` sample frames.
    std::span<const std::uint8_t> next(std::int64_t frames)
    {
        payload_.resize(8 + static_cast<std::size_t>(frames) * kChannels * sizeof(float));
        putLittle(payload_.data(), static_cast<std::uint32_t>(kSampleRate));
        putLittle(payload_.data() + 4, kChannels);
        std::uint8_t* out = payload_.data() + 8;
        for (std::int64_t i = 0; i < frames; ++i, ++position_) {
            // 440 Hz repeats exactly every second, so the phase stays precise over long runs.
            double phase = 2 * std::numbers::pi * kToneHz * static_cast<double>(position_ % kSampleRate) / kSampleRate;
            auto sample = static_cast<float>(kToneAmplitude * std::sin(phase));
            for (std::uint32_t channel = 0; channel < kChannels; ++channel, out += sizeof(float))
                putLittle(out, sample);
        }
        return payload_;
    }

private:
    std::int64_t position_ = 0;
    std::vector<std::uint8_t> payload_;
};

// ---------------------------------------------------------------------------------------------
// The recorder process

struct Child {
    pid_t pid = -1;
    media::UniqueFd input;  // the recorder's standard input
    media::UniqueFd output; // the recorder's standard output
};

// Checked before anything is created, so that a wrong path leaves no empty run folder behind.
void checkRecorder(const fs::path& program)
{
    if (::access(program.c_str(), X_OK) != 0)
        throw std::runtime_error("cannot run the recorder " + program.string() + ": " + systemMessage(errno) +
                                 " (use --recorder PATH)");
}

Child spawnRecorder(const fs::path& program)
{
    // Close-on-exec keeps our ends out of the child, so it sees end of input when we close ours.
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create pipes: " + systemMessage(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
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
    ::close(input[0]);
    ::close(output[1]);
    child.input.reset(input[1]);
    child.output.reset(output[0]);
    if (error != 0)
        throw std::runtime_error("cannot start " + path + ": " + systemMessage(error));
    // A 1 MiB pipe moves a frame in far fewer wake-ups than the default 64 KiB; optional.
    ::fcntl(child.input.get(), F_SETPIPE_SZ, 1 << 20);
    return child;
}

std::string describeStatus(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + ::strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The exit status, and in `usage` what the recorder alone cost: its CPU time and peak memory.
int waitFor(pid_t pid, rusage& usage)
{
    int status = 0;
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Progress

// The recorder's progress on the terminal: one line rewritten in place on a tty, plain lines
// otherwise (logs, pipes).
class ProgressView {
public:
    ProgressView(bool enabled, std::int64_t totalFrames)
        : enabled_(enabled), tty_(::isatty(STDERR_FILENO) == 1), totalFrames_(totalFrames)
    {
    }

    void show(const std::string& phase, std::int64_t frames, std::int64_t durationMs)
    {
        if (!enabled_)
            return;
        char numbers[96];
        std::snprintf(numbers, sizeof numbers, "%lld/%lld frames  %.1f s", static_cast<long long>(frames),
                      static_cast<long long>(totalFrames_), static_cast<double>(durationMs) / 1000);
        if (tty_) {
            std::fprintf(stderr, "\r%s  %s  %-10s\x1b[K", bar(frames).c_str(), numbers, phase.c_str());
            open_ = true;
        } else {
            std::fprintf(stderr, "%-10s %s\n", phase.c_str(), numbers);
        }
        std::fflush(stderr);
    }

    // Ends the rewritten line so that what follows starts on a fresh one.
    void close()
    {
        if (open_)
            std::fputc('\n', stderr);
        open_ = false;
    }

private:
    std::string bar(std::int64_t frames) const
    {
        constexpr int kWidth = 30;
        auto filled = static_cast<int>(std::clamp<std::int64_t>(frames * kWidth / totalFrames_, 0, kWidth));
        int percent = static_cast<int>(std::clamp<std::int64_t>(frames * 100 / totalFrames_, 0, 100));
        char text[8];
        std::snprintf(text, sizeof text, "%3d%%", percent);
        return "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " + text;
    }

    bool enabled_;
    bool tty_;
    std::int64_t totalFrames_;
    bool open_ = false;
};

// What the recorder reported by the time its output ended.
struct Outcome {
    std::optional<nlohmann::json> ready;
    std::string failureLine;
    Clock::time_point readyAt;
};

// Consumes the recorder's status lines on a thread of its own as they arrive, so that the
// recorder never blocks on a full output pipe while we block writing frames to it.
class StatusReader {
public:
    StatusReader(int fd, ProgressView view) : fd_(fd), view_(std::move(view)) {}

    void start() { thread_ = std::thread([this] { run(); }); }

    // The outcome may be read once this returns.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    const Outcome& outcome() const { return outcome_; }

private:
    void run()
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                handle(pending.substr(0, end));
        }
        if (!pending.empty())
            handle(pending);
        view_.close();
    }

    void handle(const std::string& line)
    {
        nlohmann::json status = nlohmann::json::parse(line, nullptr, false);
        if (status.is_discarded() || !status.is_object()) {
            view_.close();
            std::fprintf(stderr, "pellori_demo: unexpected recorder output: %s\n", line.c_str());
            return;
        }
        std::string phase;
        try {
            phase = status.value("phase", std::string());
            frames_ = status.value("frames", frames_);
            durationMs_ = status.value("durationMs", durationMs_);
        } catch (const nlohmann::json::exception&) {
            // A field of the wrong type must not end this thread (and the driver with it).
            view_.close();
            std::fprintf(stderr, "pellori_demo: malformed recorder status: %s\n", line.c_str());
            return;
        }
        if (phase == "failed") {
            outcome_.failureLine = line;
            failed_.store(true, std::memory_order_relaxed);
            return;
        }
        if (phase == "ready") {
            outcome_.ready = status;
            outcome_.readyAt = Clock::now();
        }
        view_.show(phase, frames_, durationMs_);
    }

    int fd_;
    ProgressView view_;
    std::thread thread_;
    std::atomic<bool> failed_{false};
    std::int64_t frames_ = 0;
    std::int64_t durationMs_ = 0;
    Outcome outcome_;
};

// ---------------------------------------------------------------------------------------------
// The session

// The run folder is new each time: the recorder keeps working files with fixed names beside
// the movie and refuses to start where they already exist.
fs::path makeRunFolder(const fs::path& parent)
{
    fs::create_directories(parent);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "demo-%Y%m%d-%H%M%S", &local);
    for (int attempt = 1;; ++attempt) {
        std::string name = attempt == 1 ? std::string(stamp) : stamp + ("-" + std::to_string(attempt));
        fs::path folder = fs::absolute(parent / name).lexically_normal();
        if (::mkdir(folder.c_str(), 0777) == 0)
            return folder;
        if (errno != EEXIST)
            throw std::runtime_error("cannot create " + folder.string() + ": " + systemMessage(errno));
    }
}

std::string configurationFor(const Options& options, const fs::path& movie)
{
    nlohmann::json configuration = {
        {"width", options.width},
        {"height", options.height},
        {"fps", options.fps},
        {"output", movie.string()},
        {"presentationAudio", options.audio},
    };
    std::string text = configuration.dump();
    if (text.size() > kMaximumConfiguration)
        throw std::runtime_error("the configuration is longer than the recorder accepts (the output path is too long)");
    return text;
}

// Sends frames, tone, the pause and the stop, in the order and at the pace of a live
// presentation (or as fast as possible with --fast).
class Session {
public:
    Session(const Options& options, demo::FrameSource& frames, const RawFile* raw, PacketWriter& writer,
            const StatusReader& status)
        : options_(options), frames_(frames), raw_(raw), writer_(writer), status_(status), total_(options.frameCount()),
          pauseFrame_(options.pause ? static_cast<std::int64_t>(static_cast<double>(total_) * kPauseAtFraction) : 0)
    {
    }

    // False when the recorder stopped taking input or reported a failure.
    bool run()
    {
        for (std::int64_t index = 0; index < total_; ++index) {
            if (status_.failed())
                return false;
            if (index == pauseFrame_ && index > 0 && !pauseOnce(index))
                return false;
            waitForFrameTime(index);
            if (!sendAudioUntil(samplesAt(index + 1)) || !sendFrame(index))
                return false;
        }
        return sendAudioUntil(samplesAt(total_)) && writer_.packet(kStop, frameTimestamp(total_, options_.fps));
    }

    Clock::time_point firstFrameAt() const { return firstFrameAt_; }

private:
    bool sendFrame(std::int64_t index)
    {
        std::span<const std::uint8_t> frame = frames_.frame(index);
        if (index == 0)
            firstFrameAt_ = Clock::now();
        std::optional<FileSlice> source;
        if (raw_)
            source = raw_->slice(index);
        return writer_.packet(kFrame, frameTimestamp(index, options_.fps), frame, source);
    }

    // Pause and resume carry the same timestamp: the timeline does not advance while paused.
    bool pauseOnce(std::int64_t index)
    {
        std::uint64_t at = frameTimestamp(index, options_.fps);
        if (!writer_.packet(kPause, at))
            return false;
        if (!options_.fast) {
            auto pausedAt = Clock::now();
            std::this_thread::sleep_for(kPauseLength);
            pacingStart_ += Clock::now() - pausedAt;
        }
        return writer_.packet(kResume, at);
    }

    void waitForFrameTime(std::int64_t index)
    {
        if (options_.fast)
            return;
        if (index == 0) {
            pacingStart_ = Clock::now();
            return;
        }
        std::this_thread::sleep_until(pacingStart_ + std::chrono::microseconds(frameTimestamp(index, options_.fps)));
    }

    std::int64_t samplesAt(std::int64_t frameIndex) const { return frameIndex * kSampleRate / options_.fps; }

    // Audio runs up to the end of the frame about to be sent, in 20 ms blocks; a block never
    // straddles the pause or the end, so no sound lies past either on the timeline.
    bool sendAudioUntil(std::int64_t sample)
    {
        if (!options_.audio)
            return true;
        while (tone_.position() < sample) {
            std::int64_t boundary = options_.pause && tone_.position() < samplesAt(pauseFrame_) ? samplesAt(pauseFrame_)
                                                                                               : samplesAt(total_);
            std::int64_t count = std::min(kAudioBlock, boundary - tone_.position());
            auto timestamp = static_cast<std::uint64_t>(tone_.position() * 1'000'000 / kSampleRate);
            if (!writer_.packet(kAudio, timestamp, tone_.next(count)))
                return false;
        }
        return true;
    }

    const Options& options_;
    demo::FrameSource& frames_;
    const RawFile* raw_;
    PacketWriter& writer_;
    const StatusReader& status_;
    std::int64_t total_;
    std::int64_t pauseFrame_;
    Tone tone_;
    Clock::time_point pacingStart_;
    Clock::time_point firstFrameAt_;
};

std::string humanBytes(double bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    for (; bytes >= 1024 && unit < 3; ++unit)
        bytes /= 1024;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

double secondsOf(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

void printSummary(const fs::path& movie, const nlohmann::json& ready, Clock::time_point firstFrameAt,
                  Clock::time_point readyAt, const rusage& recorder)
{
    auto bytes = ready.value("bytes", std::int64_t{0});
    auto frames = ready.value("frames", std::int64_t{0});
    auto durationMs = ready.value("durationMs", std::int64_t{0});
    double wall = std::chrono::duration<double>(readyAt - firstFrameAt).count();
    std::printf("Movie:     %s\n", movie.c_str());
    std::printf("Size:      %lld bytes (%s)\n", static_cast<long long>(bytes),
                humanBytes(static_cast<double>(bytes)).c_str());
    std::printf("Frames:    %lld, duration %.3f s\n", static_cast<long long>(frames),
                static_cast<double>(durationMs) / 1000);
    std::printf("Achieved:  %.1f frames/s (%.2f s from the first frame to ready)\n",
                wall > 0 ? static_cast<double>(frames) / wall : 0.0, wall);
    // ru_maxrss is in KiB on Linux.
    std::printf("Recorder:  %.2f s user, %.2f s system, peak memory %s\n", secondsOf(recorder.ru_utime),
                secondsOf(recorder.ru_stime), humanBytes(static_cast<double>(recorder.ru_maxrss) * 1024).c_str());
}

// Prints why the recording did not succeed; the recorder's own error line comes first.
int reportFailure(const Outcome& outcome, const PacketWriter& writer, int status)
{
    if (!outcome.failureLine.empty())
        std::fprintf(stderr, "pellori_demo: the recording failed: %s\n", outcome.failureLine.c_str());
    else if (!writer.error().empty())
        std::fprintf(stderr, "pellori_demo: %s (recorder %s)\n", writer.error().c_str(),
                     describeStatus(status).c_str());
    else if (!outcome.ready)
        std::fprintf(stderr, "pellori_demo: the recorder ended without a result (%s)\n",
                     describeStatus(status).c_str());
    else
        std::fprintf(stderr, "pellori_demo: the recorder reported ready but ended with %s\n",
                     describeStatus(status).c_str());
    return 1;
}

int record(const Options& options)
{
    checkRecorder(options.recorder);
    std::unique_ptr<demo::FrameSource> frames = makeFrameSource(options);
    fs::path movie = makeRunFolder(options.outParent) / "demo.mp4";
    std::string configuration = configurationFor(options, movie);
    if (!options.quiet)
        std::fprintf(stderr, "Recording %dx%d at %d fps, %lld frames, into %s\n", options.width, options.height,
                     options.fps, static_cast<long long>(options.frameCount()), movie.c_str());

    Child child = spawnRecorder(options.recorder);
    StatusReader status(child.output.get(), ProgressView(!options.quiet, options.frameCount()));
    status.start();
    PacketWriter writer(child.input.get());
    Session session(options, *frames, dynamic_cast<const RawFile*>(frames.get()), writer, status);
    if (writer.configuration(configuration))
        session.run();
    // End of input tells a recorder that is still reading that nothing more is coming.
    child.input.reset();
    status.join();
    child.output.reset();
    rusage usage{};
    int exitStatus = waitFor(child.pid, usage);

    const Outcome& outcome = status.outcome();
    bool succeeded = outcome.ready && outcome.failureLine.empty() && writer.error().empty() && WIFEXITED(exitStatus) &&
                     WEXITSTATUS(exitStatus) == 0;
    if (!succeeded)
        return reportFailure(outcome, writer, exitStatus);
    printSummary(movie, *outcome.ready, session.firstFrameAt(), outcome.readyAt, usage);
    return 0;
}

// Writes the frames a recording would send, for feeding the same pictures to other encoders.
int dump(const Options& options)
{
    std::unique_ptr<demo::FrameSource> frames = makeFrameSource(options);
    media::UniqueFd file(::open(options.dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.isValid())
        throw std::runtime_error("cannot create " + options.dump.string() + ": " + systemMessage(errno));
    std::int64_t total = options.frameCount();
    for (std::int64_t index = 0; index < total; ++index) {
        iovec frame = piece(frames->frame(index));
        if (!writeAll(file.get(), {&frame, 1})) {
            const int error = errno;
            throw std::runtime_error("writing " + options.dump.string() + " failed: " + systemMessage(error));
        }
    }
    if (int error = file.close())
        throw std::runtime_error("writing " + options.dump.string() + " failed: " + systemMessage(error));
    std::printf("Wrote %lld frames of %dx%d RGBA (%d fps) to %s\n", static_cast<long long>(total), options.width,
                options.height, options.fps, fs::absolute(options.dump).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A recorder that dies early must give us EPIPE and a message, not kill us.
    ::signal(SIGPIPE, SIG_IGN);
    Options options = parseOptions(argc, argv);
    try {
        return options.dump.empty() ? record(options) : dump(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pellori_demo: %s\n", error.what());
        return 1;
    }
}
