// The real recorder with a real PulseAudio microphone: a pipe source fed with a known tone.

#include "media/posix_io.h"
#include "media/unique_fd.h"
#include "support/process.h"
#include "support/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The two sound servers of Linux desktops: PulseAudio itself (the default server) and
// PipeWire through its PulseAudio layer, which tools/dev.sh starts on a private socket.
struct SoundServer {
    const char* name;
    const char* variable; // names the server's address; null: the default server
};

class RealMicrophone : public testing::TestWithParam<SoundServer> {};

TEST_P(RealMicrophone, NarrationFromAPipeSourceReachesTheMovie)
{
    std::string server;
    if (GetParam().variable) {
        const char* address = std::getenv(GetParam().variable);
        if (!address)
            GTEST_SKIP() << GetParam().variable << " is not set (tools/dev.sh test starts " << GetParam().name << ")";
        server = address;
    }
    const std::string pactl = server.empty() ? "pactl" : "pactl -s '" + server + "'";
    if (shell(pactl + " info >/dev/null 2>&1").status != 0)
        GTEST_SKIP() << "no " << GetParam().name << " server answers (tools/dev.sh test starts one)";
    TempDir dir;
    const std::string source = "pellori_recorder_test_" + std::to_string(::getpid());
    CommandResult loaded = shell(pactl + " load-module module-pipe-source source_name=" + source + " file='"
                                 + (dir / "fifo").string() + "' format=float32le rate=48000 channels=1");
    ASSERT_EQ(loaded.status, 0) << loaded.out;
    std::string module = loaded.out.substr(0, loaded.out.find('\n'));

    // The server reads the FIFO as a microphone: 20 ms of 440 Hz at a time, until the
    // recording is over. Writes never block: an idle source stops reading its FIFO, and a
    // block that does not fit is dropped whole (it is shorter than PIPE_BUF). The tone stays
    // one unbroken sine: a dropped block does not advance it, and the speaker keeps 100 ms
    // ahead of the clock so that the source does not run dry. A break in the tone (a jump,
    // or silence where the source ran dry) would overshoot 0.3 after any resampling on the way.
    std::atomic<bool> over = false;
    std::thread speaker([&] {
        const media::UniqueFd fifo(::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        const int fd = fifo.get();
        std::vector<float> block(960);
        std::int64_t spoken = 0; // samples of the tone in the FIFO so far
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; !over && fd >= 0; ++k) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * double(spoken + std::int64_t(i)) / 48'000));
            // One write, all or nothing (writeFully would wait for room).
            const auto bytes = static_cast<ssize_t>(block.size() * 4);
            if (::write(fd, block.data(), std::size_t(bytes)) == bytes)
                spoken += std::int64_t(block.size());
            std::this_thread::sleep_until(start + (k + 1) * 20ms - 100ms);
        }
    });

    std::string configuration = R"({"width":64,"height":48,"fps":10,"microphone":true,"microphoneDevice":")" + source
                                + R"(","output":")" + (dir / "talk.mp4").string() + "\"}";
    Bytes prefix = Stream().configuration(configuration).bytes();
    // libpulse itself takes PULSE_SERVER; the recorder reads no variable of its own.
    std::vector<std::string> environment;
    if (!server.empty())
        environment.push_back("PULSE_SERVER=" + server);
    Outcome outcome = run(binary("PelloriRecorder"), {}, Feeder([&](int fd) {
                              writeAll(fd, prefix.data(), prefix.size());
                              for (int i = 0; i < 8; ++i) {
                                  Bytes frame = Stream().frame(i * 100'000ull, solidFrame(64, 48, 0, 0, 0)).bytes();
                                  writeAll(fd, frame.data(), frame.size());
                                  std::this_thread::sleep_for(100ms);
                              }
                              Bytes stop = Stream().stop().bytes();
                              writeAll(fd, stop.data(), stop.size());
                          }),
                          environment);
    over = true;
    speaker.join();
    shell(pactl + " unload-module " + module);

    ASSERT_EQ(outcome.status, 0) << outcome.out;
    std::ifstream wav(dir / "microphone.wav", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), {});
    ASSERT_GT(bytes.size(), 44u + 4 * 48'000 / 2); // at least half a second of narration
    EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
    const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.data() + 44);
    std::int16_t peak = 0;
    for (std::size_t i = 0; i < (bytes.size() - 44) / 2; ++i)
        peak = std::max(peak, samples[i]);
    EXPECT_NEAR(peak, 0.3 * 32'767, 300);
    EXPECT_NE(capture("ffprobe -v error -show_entries stream=codec_name '" + (dir / "talk.mp4").string() + "'").find("aac"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealMicrophone,
                         testing::Values(SoundServer{"PulseAudio", nullptr},
                                         SoundServer{"PipeWire", "PELLORI_PIPEWIRE_SERVER"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
