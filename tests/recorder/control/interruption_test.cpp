// Recordings that end without a stop packet: a termination signal, a parent that dies, an
// input that ends.

#include "support/live.h"
#include "support/pipe.h"
#include "support/probe.h"
#include "support/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr int kFps = 10;

std::string configuration(const TempDir& dir, bool audio = true)
{
    return "{\"width\":32,\"height\":32,\"fps\":" + std::to_string(kFps) + ",\"output\":\"" + (dir / "talk.mp4").string()
           + "\"" + (audio ? ",\"presentationAudio\":true" : "") + "}";
}

// Waits until the process `pid` blocks `signal`: the recorder's watch is in place and a
// signal sent now waits for it rather than ending the process.
bool waitUntilWatched(pid_t pid, int signal, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0) {
                const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
                if (blocked & (1ull << (signal - 1)))
                    return true;
            }
        }
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Frame `index` of a recording and its presentation audio: 0.1 s of a 1 kHz tone.
Bytes frameAndAudio(int index)
{
    const std::uint64_t at = static_cast<std::uint64_t>(index) * 100'000;
    std::vector<float> tone(4'800 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 1000 * (4'800.0 * index + i / 2) / 48'000.0));
    // Each frame its own picture, so that each is a sample of the movie.
    return Stream().audio(at, 48'000, 2, tone).frame(at, solidFrame(32, 32, 200, 40, static_cast<std::uint8_t>(index * 5))).bytes();
}

std::string failed(const std::string& message)
{
    return R"x({"error":"message(\")x" + message + R"x(\")","phase":"failed"})x";
}

std::string ready(const std::filesystem::path& movie, int frames)
{
    return R"({"bytes":)" + std::to_string(std::filesystem::file_size(movie)) + R"(,"durationMs":)"
           + std::to_string(frames * 100) + R"(,"frames":)" + std::to_string(frames)
           + R"(,"mimeType":"video\/mp4","phase":"ready"})";
}

// The movie holds `frames` frames and lasts as long, its audio cut there.
void expectMovie(const std::filesystem::path& movie, int frames)
{
    ASSERT_TRUE(std::filesystem::exists(movie));
    const auto info = probe(movie, "-count_frames");
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][0]["nb_read_frames"], std::to_string(frames));
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), frames * 0.1, 0.0005);
    EXPECT_NEAR(std::stod(info["streams"][1]["duration"].get<std::string>()), frames * 0.1, 0.025);
}

// Each signal alone, and signals that come together as one request: a logout's SIGTERM and
// SIGHUP, Ctrl-C from the terminal and again from a parent that passes it on.
TEST(Interruptions, ATerminationSignalFinishesTheMovieAtTheLastFrame)
{
    const std::vector<int> cases[] = {{SIGTERM}, {SIGINT}, {SIGHUP}, {SIGTERM, SIGHUP}, {SIGINT, SIGINT}};
    for (const auto& signals : cases) {
        std::string name;
        for (int signal : signals)
            name += std::string(strsignal(signal)) + " ";
        SCOPED_TRACE(name);
        TempDir dir;
        LiveProgram recorder(binary("PelloriRecorder"), {});
        ASSERT_TRUE(recorder.send(Stream().configuration(configuration(dir)).bytes()));
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(recorder.send(frameAndAudio(i)));
        // Progress reports come with every tenth frame: the twentieth is in.
        ASSERT_TRUE(recorder.waitFor(R"("frames":20,)", 10s));
        for (int signal : signals)
            ::kill(recorder.pid(), signal);
        // Standard input stays open: the recorder was waiting for the next packet.
        const Outcome outcome = recorder.wait();
        EXPECT_EQ(outcome.status, 0) << outcome.out;
        const auto lines = outcome.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], R"({"frames":20,"phase":"finalizing"})");
        EXPECT_EQ(lines.back(), ready(dir / "talk.mp4", 20));
        expectMovie(dir / "talk.mp4", 20);
    }
}

TEST(Interruptions, ASignalBeforeTheFirstFrameFailsAsAStopWould)
{
    struct Case {
        const char* name;
        bool configured;
        std::vector<std::string> lines;
    } cases[] = {
        {"before the configuration", false, {failed("Recording stopped before it started")}},
        {"before the first frame", true,
         {R"({"durationMs":0,"frames":0,"mimeType":"video\/mp4","phase":"recording"})",
          failed("No presentation frames were recorded")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LiveProgram recorder(binary("PelloriRecorder"), {});
        if (c.configured) {
            ASSERT_TRUE(recorder.send(Stream().configuration(configuration(dir)).bytes()));
            ASSERT_TRUE(recorder.waitFor(R"("phase":"recording")", 10s));
        } else {
            // The watch is set up before the recorder reads anything.
            ASSERT_TRUE(waitUntilWatched(recorder.pid(), SIGTERM, 10s));
        }
        ::kill(recorder.pid(), SIGTERM);
        const Outcome outcome = recorder.wait();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.lines(), c.lines);
        EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
        EXPECT_TRUE(recoveryFolders(dir.path(), "talk.mp4").empty());
    }
}

// A second signal while the movie is being finished ends the recorder at once, by that
// signal; what it leaves is what a kill leaves, and --recover makes the movie of it.
TEST(Interruptions, ASecondSignalEndsAtOnceLeavingRecoverableFiles)
{
    TempDir dir;
    LiveProgram recorder(binary("PelloriRecorder"), {});
    ASSERT_TRUE(recorder.send(Stream().configuration(configuration(dir)).bytes()));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(recorder.send(frameAndAudio(i)));
    // A slide held for ten minutes with audio to its end: a finish of some seconds.
    std::vector<float> tail(960 * 2, 0.1f);
    ASSERT_TRUE(recorder.send(Stream()
                                  .frame(600'000'000, solidFrame(32, 32, 40, 40, 200))
                                  .audio(600'000'000, 48'000, 2, tail)
                                  .bytes()));
    ASSERT_TRUE(recorder.waitFor(R"("frames":10,)", 10s));
    std::this_thread::sleep_for(300ms);
    ::kill(recorder.pid(), SIGTERM);
    ASSERT_TRUE(recorder.waitFor(R"("phase":"finalizing")", 10s));
    // Later than the quarter of a second within which signals are one request.
    std::this_thread::sleep_for(400ms);
    ::kill(recorder.pid(), SIGTERM);
    const Outcome outcome = recorder.wait();
    EXPECT_EQ(outcome.status, 128 + SIGTERM);
    EXPECT_EQ(outcome.lines().back(), R"({"frames":11,"phase":"finalizing"})");
    EXPECT_FALSE(std::filesystem::exists(dir / "talk.mp4"));
    EXPECT_TRUE(std::filesystem::exists(dir / "video.mp4"));

    const auto movie = dir / "recovered.mp4";
    Outcome recovered = run(binary("PelloriRecorder"), {"--recover", dir.path().string(), movie.string()}, Bytes{});
    EXPECT_EQ(recovered.status, 0) << recovered.out;
    EXPECT_TRUE(std::filesystem::exists(movie));
}

// A parent that stopped reading the reports, then quits with SIGTERM: the report lines that
// no longer fit are dropped, and the movie is finished.
TEST(Interruptions, ASignalFinishesTheMovieWhenTheReportsAreNoLongerRead)
{
    TempDir dir;
    Pipe input, output;
    ::fcntl(input.write.get(), F_SETPIPE_SZ, 1 << 20);
    ::fcntl(output.read.get(), F_SETPIPE_SZ, 4096);
    const pid_t recorder =
        startWithDescriptors(binary("PelloriRecorder"), {}, {}, input.read.get(), output.write.get());
    input.read.reset();
    output.write.reset();
    // One frame a second: a progress line each, some 50 bytes, into a pipe of one page.
    Stream stream;
    stream.configuration(R"({"width":16,"height":16,"fps":1,"output":")" + (dir / "talk.mp4").string() + R"("})");
    for (int i = 0; i < 300; ++i)
        stream.frame(std::uint64_t(i) * 1'000'000, solidFrame(16, 16, std::uint8_t(i), 40, 200));
    const Bytes bytes = stream.bytes();
    ASSERT_EQ(::write(input.write.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // Until the reports fill the pipe and the recorder, waiting to write one, reads no more.
    int reports = -1, unchanged = 0, waiting = 0;
    for (int i = 0; i < 200 && unchanged < 5; ++i) {
        std::this_thread::sleep_for(100ms);
        int now = 0;
        ::ioctl(output.read.get(), FIONREAD, &now);
        unchanged = now > 0 && now == reports ? unchanged + 1 : 0;
        reports = now;
    }
    ::ioctl(input.write.get(), FIONREAD, &waiting);
    ASSERT_GT(waiting, 0) << "the recorder read its whole input";
    ::kill(recorder, SIGTERM);
    EXPECT_EQ(exitStatusWithin(recorder, 60s), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "talk.mp4"));
    EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
}

// A frame larger than the recorder's pipe (1 MiB) sent in two pieces: the recorder empties the
// pipe reading the first and waits for the writer. The rest arriving soon or only after a
// while is read all the same (the stop packet then ends a movie of both frames), a signal
// while the rest is awaited still stops the recording, at the last whole frame, and an input
// closed instead is the end of input, a cancel while the parent lives.
TEST(Interruptions, AFrameSentInPiecesIsAwaitedAndASignalStillEndsTheWait)
{
    enum class Then { rest, signal, close };
    struct Case {
        const char* name;
        Then then;
        std::chrono::milliseconds after;
        int frames; // in the movie; 0: none, a cancel
    } cases[] = {{"the rest 10 ms later", Then::rest, 10ms, 2},
                 {"the rest 300 ms later", Then::rest, 300ms, 2},
                 {"a signal instead", Then::signal, 300ms, 1},
                 {"the input closed at once", Then::close, 0ms, 0},
                 {"the input closed later", Then::close, 300ms, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LiveProgram recorder(binary("PelloriRecorder"), {});
        const std::string configuration =
            R"({"width":640,"height":480,"fps":10,"output":")" + (dir / "talk.mp4").string() + R"("})";
        ASSERT_TRUE(recorder.send(Stream().configuration(configuration).frame(0, solidFrame(640, 480, 200, 40, 0)).bytes()));
        ASSERT_TRUE(recorder.waitFor(R"("frames":1,)", 10s));
        const Bytes second = Stream().frame(100'000, solidFrame(640, 480, 0, 40, 200)).bytes();
        const std::size_t piece = (1 << 20) + 65'536; // more than the pipe, less than the frame
        ASSERT_TRUE(recorder.send(Bytes(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(piece))));
        std::this_thread::sleep_for(c.after);
        if (c.then == Then::rest) {
            ASSERT_TRUE(recorder.send(Bytes(second.begin() + static_cast<std::ptrdiff_t>(piece), second.end())));
            ASSERT_TRUE(recorder.send(Stream().stop().bytes()));
        } else if (c.then == Then::signal) {
            ::kill(recorder.pid(), SIGTERM);
        } else {
            recorder.closeInput();
        }
        const Outcome outcome = recorder.wait();
        ASSERT_FALSE(outcome.lines().empty());
        if (c.frames == 0) {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.lines().back(), failed("Recording input ended before stop"));
            EXPECT_FALSE(std::filesystem::exists(dir / "talk.mp4"));
            EXPECT_TRUE(recoveryFolders(dir.path(), "talk.mp4").empty());
            continue;
        }
        EXPECT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_EQ(outcome.lines().back(), ready(dir / "talk.mp4", c.frames));
        const auto info = probe(dir / "talk.mp4", "-count_frames");
        ASSERT_EQ(info["streams"].size(), 1u);
        EXPECT_EQ(info["streams"][0]["nb_read_frames"], std::to_string(c.frames));
    }
}

// The recorder keeps its memory in small pages (see media::keepMemoryInSmallPages): the
// kernel says so of the running process.
TEST(RecorderProcess, RunsWithoutTransparentHugePages)
{
    LiveProgram recorder(binary("PelloriRecorder"), {});
    ASSERT_TRUE(waitUntilWatched(recorder.pid(), SIGTERM, 10s));
    std::ifstream status("/proc/" + std::to_string(recorder.pid()) + "/status");
    std::string line, thp;
    while (std::getline(status, line))
        if (line.starts_with("THP_enabled:"))
            thp = line;
    EXPECT_EQ(thp, "THP_enabled:\t0");
    ::kill(recorder.pid(), SIGTERM);
}

// Started with standard input closed: a "failed" line at once, not a recorder waiting on a
// descriptor of its own that took standard input's number.
TEST(Interruptions, AClosedStandardInputFailsAtOnce)
{
    Pipe output;
    const pid_t recorder = startWithDescriptors(binary("PelloriRecorder"), {}, {}, std::nullopt, output.write.get());
    output.write.reset();
    EXPECT_EQ(exitStatusWithin(recorder, 20s), 1);
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(output.read.get(), chunk, sizeof chunk)) > 0;)
        out.append(chunk, std::size_t(n));
    EXPECT_NE(out.find(R"("phase":"failed")"), std::string::npos) << out;
}

// The parent dies: with the pipe closed by its death, or still held by a process that
// inherited it. Either way the recorder finishes the movie at the last frame.
TEST(ParentDeath, TheRecorderFinishesTheMovie)
{
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "pipe held by another process" : "pipe closed with the parent");
        TempDir dir;
        ParentedRecorder recorder(binary("PelloriRecorder"), {}, held);
        ASSERT_TRUE(recorder.send(Stream().configuration(configuration(dir)).bytes()));
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(recorder.send(frameAndAudio(i)));
        ASSERT_TRUE(recorder.waitFor(R"("frames":20,)", 10s));
        recorder.killParent();
        // Well within this bound; the README gives the time measured.
        EXPECT_TRUE(recorder.waitFor(R"("phase":"ready")", 20s));
        const Outcome outcome = recorder.wait();
        EXPECT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_EQ(outcome.lines().back(), ready(dir / "talk.mp4", 20));
        expectMovie(dir / "talk.mp4", 20);
    }
}

// An input that ends while the parent lives is a cancel, as it always was: nothing is kept.
TEST(ParentDeath, InputEndingWhileTheParentLivesIsACancel)
{
    TempDir dir;
    LiveProgram recorder(binary("PelloriRecorder"), {});
    ASSERT_TRUE(recorder.send(Stream().configuration(configuration(dir)).bytes()));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(recorder.send(frameAndAudio(i)));
    recorder.closeInput();
    const Outcome outcome = recorder.wait();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.lines().back(), failed("Recording input ended before stop"));
    EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
    EXPECT_FALSE(std::filesystem::exists(dir / "talk.mp4"));
    EXPECT_TRUE(recoveryFolders(dir.path(), "talk.mp4").empty());
}

} // namespace
