// A talk as the presentation app records it: pages of a real document, each held for a few
// seconds, with short fades between them. The same frames go to PelloriRecorder, through its
// control stream, and to the ffmpeg command line a developer would pipe raw RGBA into; for
// each it prints the CPU seconds a minute of talk costs, the movie's size and its SSIM against
// the frames sent.
//
//   pellori_bench_talk PAGES... [--hold S] [--fade S] [--size WxH] [--fps N] [--runs N] [--camera]
//                              [--stream FILE] [--minutes M] [--pace X] [--stop [--no-narration]] [--keep DIR]
//                              [--no-ffmpeg] [--split-writes]
//
// --camera records with the presenter camera over the slides (the fake platform's camera, a
// new picture 30 times a second: a flat colour whose blue steps by 4 each picture), sending
// the frames in real time as the app does. The ffmpeg command line gets the slides with the
// same box laid over them where the recorder lays the camera, the picture of frame N having
// the colour of the camera's picture N, so that both encode the same content. Which camera
// picture the recorder lays over a frame depends on the timing, so the SSIM of both movies
// is taken around the box (the frame left of it, and the part of the right below it, a few
// pixels clear of its edges), weighted by area.
//
// --minutes M shows the pages over and over for M minutes of talk. --pace X sends the frames at
// X times real time (a real talk is recorded at 1; the recorder's threads that follow the
// recording, such as the audio encoding ahead, need the time a real talk gives them).
//
// --stop records the talk with presentation audio (a tone in every frame's packet) and
// narration (the fake platform's microphone, which delivers in real time: it narrates as much
// as the recording took on the wall clock), and times what the user waits for: from the stop
// packet to the "ready" line. Beside it, what `cp` takes to copy the recording's video.mp4 on
// the same disk (and `cp` followed by `sync`, since the recorder forces the movie to the disk).
//
// --stream writes the control stream the recorder would get into FILE instead, to run the
// recorder on it under a profiler.
//
// --keep DIR moves the last run's folder (the movies, the logs) to DIR instead of removing it.
//
// --no-ffmpeg runs the recorder alone (its row only), to compare builds of the recorder.
//
// Each frame packet goes to the recorder in one write, header and payload together, as the
// example parents send it (the ffmpeg command line gets each frame in one write too).
// --split-writes sends the header and then the payload, as a parent that writes them apart
// does: the recorder wakes for the header while the parent is already filling the pipe with
// the payload, and spins on the pipe's lock until the pipe is full.
//
// Without the camera each run also measures the floor under the recorder: the pipe alone (the
// same stream, sent the same way, into a reader that only reads it, as the recorder reads it:
// this program run as `pellori_bench_talk --drain`, which reads its standard input to the end)
// and x264 alone (the pictures the recorder encoded, decoded from its movie, encoded again by
// the ffmpeg command line from yuv420p with the recorder's x264 settings, which it checks
// against the movie's). Their sum is about what any recorder of this stream that encodes these
// pictures with these settings costs at least, and ffmpeg's CPU over it about the highest
// ratio such a recorder can reach: x264 alone also counts the command line's start (some
// 50 ms) and its reading of the yuv420p file, and the decoded pictures are not quite the ones
// the recorder encoded.
//
// PAGES are PPM pictures (pdftoppm's output); bench/talk.sh renders them from a PDF that
// Debian ships. The recorder is PelloriRecorder beside this program.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media/overlay.h"
#include "media/posix_io.h"
#include "media/unique_fd.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::vector<fs::path> pages;
    double hold = 3;
    double fade = 0.5;
    int width = 1920;
    int height = 1080;
    int fps = 30;
    int runs = 3;
    bool camera = false; // the presenter camera over the slides, at 30 new pictures a second, in real time
    std::optional<fs::path> stream; // write the recorder's control stream here instead, for a profiler
    double minutes = 0;             // loop the pages for this long; 0: each page once
    double pace = 0;                // send at this many times real time; 0: as fast as taken
    bool stop = false;              // time the stop of a recording with audio and narration
    bool narration = true;          // with --stop: the microphone too
    std::optional<fs::path> keep;   // the last run's folder (movies, logs) is moved here
    bool ffmpeg = true;             // also the ffmpeg command line
    bool splitWrites = false;       // a frame packet's header and payload in two writes, not one
};

// The size of the pipe to each child, as the recorder asks of its parent's.
constexpr int kPipeSize = 1 << 20;

// The fake platform's camera that recordWithRecorder's devices.json describes.
constexpr int kCameraWidth = 640, kCameraHeight = 480;

// Where the recorder lays that camera in a frame of this size.
media::Overlay cameraOverlay(int width, int height)
{
    return media::overlay(width, height, kCameraWidth, kCameraHeight);
}

[[noreturn]] void die(const std::string& message)
{
    std::cerr << "pellori_bench_talk: " << message << "\n";
    std::exit(2);
}

// A binary PPM (P6, 8 bits) laid on a white page of the frame's size, centred, as RGBA.
std::vector<std::uint8_t> loadPage(const fs::path& path, int width, int height)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    if (!in || magic != "P6" || max != 255 || w <= 0 || h <= 0)
        die(path.string() + " is not an 8-bit binary PPM");
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()));
    if (!in)
        die(path.string() + " is cut short");
    std::vector<std::uint8_t> page(std::size_t(width) * height * 4, 255);
    const int left = (width - w) / 2, top = (height - h) / 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int tx = left + x, ty = top + y;
            if (tx < 0 || ty < 0 || tx >= width || ty >= height)
                continue;
            std::memcpy(&page[(std::size_t(ty) * width + tx) * 4], &rgb[(std::size_t(y) * w + x) * 3], 3);
        }
    return page;
}

// The talk's frames: each page held, then a fade into the next; the last page is only held.
class Talk {
public:
    Talk(const Options& o) : width_(o.width), height_(o.height), fps_(o.fps)
    {
        for (const auto& path : o.pages)
            pages_.push_back(loadPage(path, o.width, o.height));
        hold_ = int(std::lround(o.hold * o.fps));
        fade_ = int(std::lround(o.fade * o.fps));
        frame_.resize(std::size_t(width_) * height_ * 4);
        frames_ = int(pages_.size()) * (hold_ + fade_) - fade_;
        if (o.minutes > 0)
            frames_ = int(std::lround(o.minutes * 60 * o.fps));
    }

    int frames() const { return frames_; }
    std::uint64_t timestamp(int index) const { return std::uint64_t(index) * 1'000'000 / std::uint64_t(fps_); }
    double minutes() const { return double(frames()) / fps_ / 60; }
    std::size_t frameBytes() const { return frame_.size(); }

    // Frame `index`; valid until the next call.
    const std::uint8_t* frame(int index)
    {
        const std::size_t page = std::size_t(index / (hold_ + fade_)) % pages_.size();
        const int within = index % (hold_ + fade_);
        if (within < hold_)
            return pages_[page].data();
        const int alpha = 256 * (within - hold_ + 1) / (fade_ + 1);
        const auto& from = pages_[page];
        const auto& to = pages_[(page + 1) % pages_.size()];
        for (std::size_t i = 0; i < frame_.size(); ++i)
            frame_[i] = std::uint8_t((from[i] * (256 - alpha) + to[i] * alpha) >> 8);
        return frame_.data();
    }

    // Frame `index` with a flat box where the recorder lays the presenter camera, in the colour
    // of the fake camera's picture `index`; valid until the next call.
    const std::uint8_t* frameWithCameraBox(int index)
    {
        const std::uint8_t* slide = frame(index);
        boxed_.assign(slide, slide + frame_.size());
        const media::Overlay box = cameraOverlay(width_, height_);
        const auto left = int(std::lround(box.left())), right = int(std::lround(box.left() + box.boxWidth));
        const auto top = int(std::lround(box.top(height_))), bottom = int(std::lround(box.top(height_) + box.boxHeight));
        const std::uint8_t rgba[4] = {90, 120, std::uint8_t(60 + 4 * index), 255};
        for (int y = std::max(top, 0); y < std::min(bottom, height_); ++y)
            for (int x = std::max(left, 0); x < std::min(right, width_); ++x)
                std::memcpy(&boxed_[(std::size_t(y) * width_ + x) * 4], rgba, 4);
        return boxed_.data();
    }

private:
    int width_, height_, fps_;
    std::vector<std::vector<std::uint8_t>> pages_;
    int hold_ = 0, fade_ = 0;
    int frames_ = 0;
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> boxed_;
};

void writeAll(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t wrote = ::write(fd, bytes, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            die(std::string("write to the child: ") + std::strerror(errno));
        bytes += wrote;
        size -= std::size_t(wrote);
    }
}

// Writes `head` and then `size` bytes at `data` as one write where the pipe takes them, as
// a parent that sends each packet whole does.
void writeTogether(int fd, const std::vector<std::uint8_t>& head, const void* data, std::size_t size)
{
    iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()}, {const_cast<void*>(data), size}};
    std::size_t first = 0;
    while (first < 2) {
        const ssize_t wrote = ::writev(fd, parts + first, int(2 - first));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            die(std::string("write to the child: ") + std::strerror(errno));
        auto left = std::size_t(wrote);
        while (first < 2 && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (first < 2) {
            parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

struct Usage {
    double cpu = 0;   // user + system, s
    double wall = 0;  // s
    double memory = 0; // peak resident, MiB
    int status = 0;
};

// How a child's memory is given to it: as the kernel likes, or in small pages only, as the
// recorder asks for its own (no transparent huge pages, which the kernel zeroes 2 MiB at a time).
enum class Pages { any, small };

// Runs `argv` with its standard input fed by `feed(fd)`, its output to `out` (or discarded).
template <class Feed>
Usage runFed(const std::vector<std::string>& argv, Feed feed, const fs::path& out = "/dev/null",
             const std::string& environment = "", Pages pages = Pages::any)
{
    media::PipeEnds in = media::makePipe(O_CLOEXEC);
    if (!in.read.isValid())
        die("pipe");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (const auto equals = environment.find('='); equals != std::string::npos)
            ::setenv(environment.substr(0, equals).c_str(), environment.substr(equals + 1).c_str(), 1);
        if (pages == Pages::small)
            media::keepMemoryInSmallPages(); // kept across exec
        ::dup2(in.read.get(), 0);
        const media::UniqueFd output(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ::dup2(output.get(), 1);
        ::dup2(output.get(), 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    in.read.reset();
    ::signal(SIGPIPE, SIG_IGN);
    ::fcntl(in.write.get(), F_SETPIPE_SZ, kPipeSize);
    feed(in.write.get());
    in.write.reset();
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Usage u;
    u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    u.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    u.memory = double(usage.ru_maxrss) / 1024;
    u.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return u;
}

void put(std::vector<std::uint8_t>& to, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        to.push_back(std::uint8_t(value >> (8 * i)));
}

// The presentation audio of frame `index`: a 440 Hz tone at 48 kHz, stereo, as one audio packet.
std::vector<std::uint8_t> audioPacket(const Talk& talk, const Options& o, int index)
{
    const std::uint64_t first = std::uint64_t(index) * 48'000 / std::uint64_t(o.fps);
    const std::uint64_t frames = std::uint64_t(index + 1) * 48'000 / std::uint64_t(o.fps) - first;
    std::vector<std::uint8_t> packet;
    packet.push_back(2);
    put(packet, talk.timestamp(index), 8);
    put(packet, 8 + frames * 2 * 4, 4);
    put(packet, 48'000, 4);
    put(packet, 2, 4);
    for (std::uint64_t n = 0; n < frames; ++n) {
        const float v = float(0.25 * std::sin(2 * M_PI * 440 * double(first + n) / 48'000));
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put(packet, bits, 4);
        put(packet, bits, 4);
    }
    return packet;
}

// Waits until `log` has the "ready" line (or the recorder is gone); the time it came.
std::chrono::steady_clock::time_point readyIn(const fs::path& log, const std::atomic<bool>& gone)
{
    for (;;) {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find(R"("phase":"ready")") != std::string::npos || gone)
            return std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Frame `index` as a packet: in one write, or with --split-writes its header and then its
// payload.
void sendFrame(int fd, Talk& talk, const Options& o, int index)
{
    std::vector<std::uint8_t> head = {1};
    put(head, talk.timestamp(index), 8);
    put(head, talk.frameBytes(), 4);
    if (o.splitWrites) {
        writeAll(fd, head.data(), head.size());
        writeAll(fd, talk.frame(index), talk.frameBytes());
    } else
        writeTogether(fd, head, talk.frame(index), talk.frameBytes());
}

// The recording's configuration, the first thing the recorder reads.
std::string configurationOf(const Options& o, const fs::path& movie)
{
    return "{\"width\":" + std::to_string(o.width) + ",\"height\":" + std::to_string(o.height) +
           ",\"fps\":" + std::to_string(o.fps) + ",\"output\":\"" + movie.string() + "\"" +
           (o.camera ? ",\"camera\":true" : "") + (o.stop ? ",\"presentationAudio\":true" : "") +
           (o.stop && o.narration ? ",\"microphone\":true}" : "}");
}

// With o.stop, `stopToReady` gets the seconds from the stop packet to the "ready" line.
// `arguments` go to the program after its name.
Usage recordWithRecorder(Talk& talk, const Options& o, const fs::path& recorder, const fs::path& movie,
                         double* stopToReady = nullptr, const std::vector<std::string>& arguments = {})
{
    const std::string configuration = configurationOf(o, movie);
    std::string environment;
    fs::path program = recorder;
    if (o.camera || o.stop) {
        // The fake platform's camera: a new 640×480 picture 30 times a second, as a webcam's;
        // its microphone: 10 ms buffers of a tone, in real time.
        const fs::path devices = movie.parent_path() / "devices.json";
        std::ofstream(devices) << R"({"cameras": [{"id": "cam", "name": "Camera", "width": 640, "height": 480,
                                     "fps": 30, "color": [90, 120, 60], "changing": true}], "defaultCamera": "cam",
                                     "microphones": [{"id": "m", "name": "M", "rate": 48000, "channels": 1,
                                     "format": "f32le", "bufferFrames": 480, "tone": 300, "amplitude": 0.2}],
                                     "defaultMicrophone": "m"})";
        environment = "PELLORI_FAKE_DEVICES=" + devices.string();
        program = recorder.parent_path() / "PelloriRecorder-fake";
    }
    const fs::path log = movie.parent_path() / "recorder.log";
    std::atomic<bool> gone = false;
    std::thread watch;
    std::chrono::steady_clock::time_point stopped, ready;
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Usage usage = runFed(argv, [&](int fd) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> head;
        put(head, configuration.size(), 4);
        writeAll(fd, head.data(), head.size());
        writeAll(fd, configuration.data(), configuration.size());
        for (int i = 0; i < talk.frames(); ++i) {
            if (o.camera || o.pace > 0)
                std::this_thread::sleep_until(start + std::chrono::microseconds(std::int64_t(
                                                          double(talk.timestamp(i)) / std::max(o.pace, o.camera ? 1.0 : 0.0))));
            sendFrame(fd, talk, o, i);
            if (o.stop) {
                const auto audio = audioPacket(talk, o, i);
                writeAll(fd, audio.data(), audio.size());
            }
        }
        head.assign(13, 0);
        head[0] = 5;
        stopped = std::chrono::steady_clock::now();
        writeAll(fd, head.data(), head.size());
        if (stopToReady)
            watch = std::thread([&] { ready = readyIn(log, gone); });
    }, log, environment);
    gone = true;
    if (watch.joinable()) {
        watch.join();
        *stopToReady = std::chrono::duration<double>(ready - stopped).count();
    }
    return usage;
}

std::vector<std::string> rawInput(const Options& o)
{
    return {"-f", "rawvideo", "-pix_fmt", "rgba", "-s", std::to_string(o.width) + "x" + std::to_string(o.height), "-r",
            std::to_string(o.fps), "-i", "-"};
}

// The recorder's average bit rate and longest key-frame interval (frames) for the talk's size
// and rate, which the ffmpeg command lines are given too.
long long averageBitRate(const Options& o)
{
    return std::clamp<long long>(8LL * o.width * o.height, 2'000'000, 24'000'000);
}

int keyFrameInterval(const Options& o)
{
    return 2 * o.fps;
}

// The command line the recorder is measured against (as in bench/record_vs_ffmpeg.sh): the
// recorder's preset, average bit rate, key-frame interval and colours; every other x264
// setting is the preset's own.
Usage recordWithFfmpeg(Talk& talk, const Options& o, const fs::path& movie)
{
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    for (const auto& a : rawInput(o))
        argv.push_back(a);
    for (const char* a : {"-vf", "scale=out_color_matrix=bt709:out_range=tv", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                          "-preset", "veryfast", "-b:v"})
        argv.push_back(a);
    argv.push_back(std::to_string(averageBitRate(o)));
    argv.push_back("-g");
    argv.push_back(std::to_string(keyFrameInterval(o)));
    for (const char* a : {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"})
        argv.push_back(a);
    argv.push_back(movie.string());
    return runFed(argv, [&](int fd) {
        for (int i = 0; i < talk.frames(); ++i)
            writeAll(fd, o.camera ? talk.frameWithCameraBox(i) : talk.frame(i), talk.frameBytes());
    }, movie.parent_path() / "ffmpeg.log");
}

// The parts of the frame that SSIM is taken over: the whole frame, or with the camera the
// frame around its box: x, y, width, height, all even (4:2:0).
std::vector<std::array<int, 4>> ssimRegions(const Options& o)
{
    if (!o.camera)
        return {{0, 0, o.width, o.height}};
    const media::Overlay box = cameraOverlay(o.width, o.height);
    const int left = int(std::floor((box.left() - 4) / 2)) * 2;
    const int below = int(std::ceil((box.top(o.height) + box.boxHeight + 4) / 2)) * 2;
    return {{0, 0, left, o.height}, {left, below, o.width - left, o.height - below}};
}

// SSIM (all planes) of the movie as a player shows it, frame by frame at the talk's rate,
// against the frames sent, both in the movie's colours (BT.709, limited range); over the
// regions of ssimRegions, weighted by their areas.
double ssimOf(Talk& talk, const Options& o, const fs::path& movie)
{
    const fs::path log = movie.string() + ".ssim.log";
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-i", movie.string()};
    for (const auto& a : rawInput(o))
        argv.push_back(a);
    const auto regions = ssimRegions(o);
    const std::string n = std::to_string(regions.size());
    std::string graph = "[0:v]fps=" + std::to_string(o.fps) + ",format=yuv420p,split=" + n;
    for (std::size_t r = 0; r < regions.size(); ++r)
        graph += "[a" + std::to_string(r) + "]";
    graph += ";[1:v]scale=out_color_matrix=bt709:out_range=tv,format=yuv420p,split=" + n;
    for (std::size_t r = 0; r < regions.size(); ++r)
        graph += "[b" + std::to_string(r) + "]";
    for (std::size_t r = 0; r < regions.size(); ++r) {
        const auto& [x, y, w, h] = regions[r];
        const std::string crop = "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(x) + ":" +
                                 std::to_string(y);
        const std::string i = std::to_string(r);
        graph += ";[a" + i + "]" + crop + "[c" + i + "];[b" + i + "]" + crop + "[d" + i + "];[c" + i + "][d" + i + "]ssim";
    }
    for (const std::string& a : {std::string("-lavfi"), graph, std::string("-f"), std::string("null"), std::string("-")})
        argv.push_back(a);
    runFed(argv, [&](int fd) {
        for (int i = 0; i < talk.frames(); ++i)
            writeAll(fd, o.camera ? talk.frameWithCameraBox(i) : talk.frame(i), talk.frameBytes());
    }, log);
    std::ifstream in(log);
    std::string line;
    std::vector<double> values;
    while (std::getline(in, line))
        if (auto at = line.find(" All:"); at != std::string::npos)
            values.push_back(std::stod(line.substr(at + 5)));
    if (values.size() != regions.size())
        die("no SSIM for every region in " + log.string());
    double weighted = 0, area = 0;
    for (std::size_t r = 0; r < regions.size(); ++r) {
        const double pixels = double(regions[r][2]) * regions[r][3];
        weighted += values[r] * pixels;
        area += pixels;
    }
    return weighted / area;
}

// What no recorder of this stream can go below, in two parts measured apart.
//
// The pipe alone: the recorder's control stream, sent the same way, into a reader that does
// nothing with it but read it to its end, a pipe's worth at a time, waiting for the writer's
// wake-up after each read as the recorder does (an edge-triggered epoll). Every reader of the
// stream pays this: the kernel's copy, and the freeing of every page the writer filled.
int drainInput()
{
    std::vector<std::uint8_t> buffer(kPipeSize);
    const media::UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLET;
    if (!poller.isValid() || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, 0, &watch) != 0)
        die(std::string("epoll: ") + std::strerror(errno));
    for (;;) {
        const ssize_t got = ::read(0, buffer.data(), buffer.size());
        if (got == 0)
            return 0;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            die(std::string("read: ") + std::strerror(errno));
        // The pipe is empty now: wait for the writer to fill it or end its write, unless it
        // is gone (the end of the stream, read next).
        pollfd input{0, POLLIN, 0};
        if (::poll(&input, 1, 0) == 1 && (input.revents & (POLLHUP | POLLERR)))
            continue;
        epoll_event ready;
        ::epoll_wait(poller.get(), &ready, 1, 1000);
    }
}

// The x264 options string a movie's encoder wrote into it ("cabac=1 ref=1 ..."), or empty.
std::string x264Options(const fs::path& movie)
{
    std::ifstream in(movie, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::size_t at = bytes.find("x264 - core");
    if (at == std::string::npos)
        return {};
    const std::size_t options = bytes.find("options: ", at);
    const std::size_t end = bytes.find('\0', at);
    if (options == std::string::npos || options > end)
        return {};
    return bytes.substr(options + 9, end - options - 9);
}

// x264 alone: the pictures the recorder encoded (its movie's samples, decoded: each distinct
// picture once, and the held ones repeated as the recorder repeats them), one a frame
// interval, as its encoder's clock gives them, encoded by the ffmpeg command line from
// yuv420p with the recorder's x264 settings, in small pages as the recorder runs (with huge
// pages the kernel's zeroing of them took up to a third of this run's CPU, varying from run to
// run). `settings` gets what the two movies' x264 options strings differ in (empty when they
// are the same).
Usage encodePicturesAlone(const Options& o, const fs::path& movie, const fs::path& dir, std::string& settings)
{
    const fs::path pictures = dir / "pictures.yuv", alone = dir / "alone.mp4";
    const auto nothing = [](int) {};
    if (runFed({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", movie.string(), "-fps_mode", "passthrough", "-f",
                "rawvideo", "-pix_fmt", "yuv420p", pictures.string()},
               nothing, dir / "decode.log").status != 0)
        die("ffmpeg could not decode " + movie.string());
    const int interval = keyFrameInterval(o);
    const Usage u = runFed({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                            std::to_string(o.width) + "x" + std::to_string(o.height), "-r", std::to_string(o.fps), "-i",
                            pictures.string(), "-c:v", "libx264", "-preset", "veryfast", "-b:v", std::to_string(averageBitRate(o)),
                            "-g", std::to_string(interval), "-keyint_min", std::to_string(std::max(1, interval / 10)),
                            "-bf", "0", "-profile:v", "high", alone.string()},
                           nothing, dir / "alone.log", "", Pages::small);
    if (u.status != 0)
        die("ffmpeg failed; see " + (dir / "alone.log").string());
    std::istringstream recorder(x264Options(movie)), command(x264Options(alone));
    std::vector<std::string> a{std::istream_iterator<std::string>(recorder), {}};
    std::vector<std::string> b{std::istream_iterator<std::string>(command), {}};
    settings.clear();
    if (a.empty() || b.empty())
        settings = "(no x264 options in a movie)";
    for (const auto& option : a)
        if (std::find(b.begin(), b.end(), option) == b.end())
            settings += " recorder:" + option;
    for (const auto& option : b)
        if (std::find(a.begin(), a.end(), option) == a.end())
            settings += " alone:" + option;
    fs::remove(pictures);
    return u;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--hold")
            o.hold = std::stod(value());
        else if (a == "--fade")
            o.fade = std::stod(value());
        else if (a == "--fps")
            o.fps = std::stoi(value());
        else if (a == "--runs")
            o.runs = std::stoi(value());
        else if (a == "--camera")
            o.camera = true;
        else if (a == "--stream")
            o.stream = value();
        else if (a == "--minutes")
            o.minutes = std::stod(value());
        else if (a == "--stop")
            o.stop = true;
        else if (a == "--keep")
            o.keep = value();
        else if (a == "--no-ffmpeg")
            o.ffmpeg = false;
        else if (a == "--no-narration")
            o.narration = false;
        else if (a == "--split-writes")
            o.splitWrites = true;
        else if (a == "--pace")
            o.pace = std::stod(value());
        else if (a == "--size") {
            const std::string s = value();
            if (std::sscanf(s.c_str(), "%dx%d", &o.width, &o.height) != 2)
                die("--size takes WxH");
        } else if (a.rfind("--", 0) == 0)
            die("unknown option " + a);
        else
            o.pages.push_back(a);
    }
    if (o.pages.size() < 2)
        die("give at least two pages (PPM files)");
    return o;
}

struct Results {
    std::vector<double> recCpu, ffCpu, ratios; // CPU s a minute of talk, and ffmpeg's over the recorder's, per run
    Usage rec, ff;                             // of the last run
    std::uintmax_t recBytes = 0, ffBytes = 0;
    double recSsim = 0, ffSsim = 0;
    // The floor (without the camera): the pipe alone and x264 alone, CPU s a minute of talk,
    // and ffmpeg's over their sum, per run; what the x264 settings of the recorder's movie and
    // of x264 alone's differ in.
    std::vector<double> pipeCpu, aloneCpu, floorRatios;
    std::string settings;
};

// Whether the run measures the floor too: where frames repeat, without the camera.
bool measuresFloor(const Options& o)
{
    return o.ffmpeg && !o.camera;
}

Results measure(Talk& talk, const Options& o, const fs::path& recorder, const fs::path& work)
{
    Results r;
    auto& [recCpu, ffCpu, ratios, rec, ff, recBytes, ffBytes, recSsim, ffSsim, pipeCpu, aloneCpu, floorRatios, settings] = r;
    const fs::path self = fs::canonical("/proc/self/exe");
    for (int run = 1; run <= o.runs; ++run) {
        const fs::path dir = work / std::to_string(run);
        fs::create_directories(dir);
        rec = recordWithRecorder(talk, o, recorder, dir / "talk.mp4");
        if (rec.status != 0)
            die("the recorder failed; see " + (dir / "recorder.log").string());
        recCpu.push_back(rec.cpu / talk.minutes());
        if (o.ffmpeg) {
            ff = recordWithFfmpeg(talk, o, dir / "ffmpeg.mp4");
            if (ff.status != 0)
                die("ffmpeg failed; see " + (dir / "ffmpeg.log").string());
            ffCpu.push_back(ff.cpu / talk.minutes());
            ratios.push_back(ff.cpu / rec.cpu);
        }
        if (measuresFloor(o)) {
            fs::create_directories(dir / "pipe"); // for its log, apart from the recorder's
            const Usage pipe = recordWithRecorder(talk, o, self, dir / "pipe" / "talk.mp4", nullptr, {"--drain"});
            if (pipe.status != 0)
                die("the reader of the pipe alone failed");
            const Usage alone = encodePicturesAlone(o, dir / "talk.mp4", dir, settings);
            pipeCpu.push_back(pipe.cpu / talk.minutes());
            aloneCpu.push_back(alone.cpu / talk.minutes());
            floorRatios.push_back(ff.cpu / (pipe.cpu + alone.cpu));
        }
        if (run == o.runs) {
            recBytes = fs::file_size(dir / "talk.mp4");
            recSsim = ssimOf(talk, o, dir / "talk.mp4");
            if (o.ffmpeg) {
                ffBytes = fs::file_size(dir / "ffmpeg.mp4");
                ffSsim = ssimOf(talk, o, dir / "ffmpeg.mp4");
            }
            if (o.keep)
                fs::rename(dir, *o.keep);
        }
        if (run < o.runs)
            fs::remove_all(dir);
    }
    return r;
}

void report(const Talk& talk, const Options& o, const Results& r)
{
    const auto& [recCpu, ffCpu, ratios, rec, ff, recBytes, ffBytes, recSsim, ffSsim, pipeCpu, aloneCpu, floorRatios, settings] = r;
    std::printf("talk: %zu pages, %.1f s held, %.1f s fades, %dx%d at %d fps: %d frames, %.2f min%s\n", o.pages.size(),
                o.hold, o.fade, o.width, o.height, o.fps, talk.frames(), talk.minutes(),
                o.camera ? "; with the camera box (the recorder's camera in real time; ffmpeg: the same box drawn in), SSIM around the box" : "");
    std::printf("%-10s %14s %12s %8s %9s\n", "", "CPU s/min", "size MB", "SSIM", "peak MiB");
    std::printf("%-10s %14.2f %12.2f %8.4f %9.0f\n", "recorder", median(recCpu), double(recBytes) / 1e6, recSsim, rec.memory);
    const auto printRuns = [](const std::vector<double>& cpu) {
        for (double v : cpu)
            std::printf(" %.2f", v);
    };
    if (!o.ffmpeg) {
        std::printf("runs: recorder");
        printRuns(recCpu);
        std::printf("\nRESULT talk camera=%d hold=%.1f rec_cpu=%.3f rec_bytes=%ju rec_ssim=%.5f rec_peak_mib=%.0f\n",
                    int(o.camera), o.hold, median(recCpu), recBytes, recSsim, rec.memory);
        return;
    }
    std::printf("%-10s %14.2f %12.2f %8.4f %9.0f\n", "ffmpeg", median(ffCpu), double(ffBytes) / 1e6, ffSsim, ff.memory);
    std::printf("CPU: ffmpeg / recorder %.1fx (median of %d runs, each ratio within one run); runs: recorder", median(ratios), o.runs);
    printRuns(recCpu);
    std::printf(", ffmpeg");
    printRuns(ffCpu);
    std::printf("\n");
    if (measuresFloor(o)) {
        std::printf("%-10s %14.2f   the same stream into a reader that only reads it, a pipe's worth at a time\n", "pipe",
                    median(pipeCpu));
        std::printf("%-10s %14.2f   the recorder's pictures (its movie's samples, decoded), one a frame interval, with its x264 settings%s\n",
                    "x264", median(aloneCpu), settings.empty() ? "" : (" but" + settings).c_str());
        std::printf("floor: pipe + x264 %.2f, ffmpeg / floor %.1fx: about the most any recorder of this stream with these x264 settings"
                    " can reach (x264 alone counts the command line's start and its reading of the file too; median of %d runs,"
                    " each ratio within one run); runs: pipe",
                    median(pipeCpu) + median(aloneCpu), median(floorRatios), o.runs);
        printRuns(pipeCpu);
        std::printf(", x264");
        printRuns(aloneCpu);
        std::printf("\n");
    }
    std::printf("RESULT talk camera=%d hold=%.1f rec_cpu=%.3f ff_cpu=%.3f ratio=%.2f rec_bytes=%ju ff_bytes=%ju rec_ssim=%.5f ff_ssim=%.5f",
                int(o.camera), o.hold, median(recCpu), median(ffCpu), median(ratios), recBytes, ffBytes, recSsim, ffSsim);
    if (measuresFloor(o))
        std::printf(" pipe_cpu=%.3f x264_cpu=%.3f floor_ratio=%.2f", median(pipeCpu), median(aloneCpu), median(floorRatios));
    std::printf("\n");
}

// The stop of a talk recorded with audio and narration, against `cp` of its video.mp4.
void measureStop(Talk& talk, const Options& o, const fs::path& recorder, const fs::path& work)
{
    std::vector<double> stops, copies, synced;
    std::uintmax_t videoBytes = 0, movieBytes = 0;
    for (int run = 1; run <= o.runs; ++run) {
        const fs::path dir = work / std::to_string(run);
        fs::create_directories(dir);
        double stop = 0;
        const Usage u = recordWithRecorder(talk, o, recorder, dir / "talk.mp4", &stop);
        if (u.status != 0)
            die("the recorder failed; see " + (dir / "recorder.log").string());
        videoBytes = fs::file_size(dir / "video.mp4");
        movieBytes = fs::file_size(dir / "talk.mp4");
        ::sync();
        const auto start = std::chrono::steady_clock::now();
        const std::string copy = "cp '" + (dir / "video.mp4").string() + "' '" + (dir / "copy.mp4").string() + "'";
        if (std::system(copy.c_str()) != 0)
            die("cp failed");
        const auto copied = std::chrono::steady_clock::now();
        ::sync();
        const auto flushed = std::chrono::steady_clock::now();
        stops.push_back(stop);
        copies.push_back(std::chrono::duration<double>(copied - start).count());
        synced.push_back(std::chrono::duration<double>(flushed - start).count());
        fs::remove(dir / "copy.mp4");
        if (o.keep && run == o.runs)
            fs::rename(dir, *o.keep);
        else
            fs::remove_all(dir);
    }
    const double target = 1.2 * median(copies) + 2;
    char pace[32] = "full speed";
    if (o.pace > 0)
        std::snprintf(pace, sizeof pace, "%gx real time", o.pace);
    std::printf("stop: %.1f min of %dx%d at %d fps, sent at %s, with presentation audio%s; video.mp4 %.1f MB, movie %.1f MB\n",
                talk.minutes(), o.width, o.height, o.fps, pace,
                o.narration ? " and narration" : "", double(videoBytes) / 1e6, double(movieBytes) / 1e6);
    std::printf("stop -> ready %.2f s; cp of video.mp4 %.2f s (with sync %.2f s); target 1.2 x cp + 2 s = %.2f s (medians of %d)\n",
                median(stops), median(copies), median(synced), target, o.runs);
    std::printf("RESULT stop minutes=%.1f stop_s=%.3f cp_s=%.3f cp_sync_s=%.3f target_s=%.3f video_bytes=%ju\n", talk.minutes(),
                median(stops), median(copies), median(synced), target, videoBytes);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--drain")
        return drainInput();
    const Options o = parseOptions(argc, argv);
    const fs::path recorder = fs::canonical("/proc/self/exe").parent_path() / "PelloriRecorder";
    Talk talk(o);
    if (o.stream) {
        // `cat` writes the stream, and the recorder's output is its own file beside it.
        const fs::path movie = fs::absolute(*o.stream).parent_path() / "talk.mp4";
        const Usage u = recordWithRecorder(talk, o, "cat", movie);
        ::rename((movie.parent_path() / "recorder.log").c_str(), o.stream->c_str());
        return u.status;
    }
    char pattern[] = "/tmp/pellori-talk.XXXXXX";
    const char* work = ::mkdtemp(pattern);
    if (!work)
        die("mkdtemp");

    if (o.stop) {
        measureStop(talk, o, recorder, work);
    } else {
        const Results r = measure(talk, o, recorder, work);
        report(talk, o, r);
    }
    fs::remove_all(work);
    return 0;
}
