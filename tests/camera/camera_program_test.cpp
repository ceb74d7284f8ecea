// PelloriCamera-fake run as the parent application runs it: a scripted capture platform,
// standard input held open for a while, every byte of standard output read back.

#include "camera/packets.h"
#include "media/text.h"
#include "support/live.h"
#include "support/pipe.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <poll.h>
#include <fcntl.h>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using camera_testing::decodeJpeg;
using camera_testing::PacketStream;
using camera_testing::parsePackets;
using nlohmann::json;

// The outcome of one finished run. `stream` is parsed from the same bytes as `outcome.out`, also
// after `--list`, whose output is JSON and not packets: those tests read `outcome.out` alone.
struct CameraRun {
    testing_support::Outcome outcome;
    PacketStream stream;
    double seconds = 0;
};

// Standard input stays open for `open`, or until the program ends and closes its end.
testing_support::Feeder holdInput(std::chrono::milliseconds open)
{
    // With no events asked for, poll wakes early only for an error or hang-up, which a pipe's
    // write end reports once its reader is gone. So a long `open` is an upper limit: a program
    // that ends by itself does not make the test wait it out.
    return [open](int fd) {
        pollfd end{fd, 0, 0};
        ::poll(&end, 1, static_cast<int>(open.count()));
    };
}

// With the default `open` of 0 ms standard input closes almost at once, which suits listings and
// requests that fail. A run that must deliver frames needs a longer one.
CameraRun camera(const json& scenario, const std::vector<std::string>& arguments, std::chrono::milliseconds open = 0ms)
{
    testing_support::TempDir dir;
    // The stream is a temporary, destroyed at the end of this statement, so the scenario is
    // flushed and closed before the program starts and reads it.
    std::ofstream(dir / "scenario.json") << scenario.dump();
    auto start = std::chrono::steady_clock::now();
    CameraRun run;
    run.outcome = testing_support::run(testing_support::binary("PelloriCamera-fake"), arguments, holdInput(open),
                                       {"PELLORI_FAKE_DEVICES=" + (dir / "scenario.json").string()});
    // Taken before the packets are parsed, so the time covers the program's start, run and end but
    // none of the test's own decoding.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.stream = parsePackets(run.outcome.out);
    EXPECT_EQ(run.outcome.err, "");
    return run;
}

json cameraEntry(const std::string& id, int width = 640, int height = 480, std::vector<int> color = {0, 255, 0})
{
    return {{"id", id}, {"name", "Camera " + id}, {"connected", true}, {"width", width}, {"height", height},
            {"fps", 30}, {"color", color}};
}

json oneCamera(json more = json::object())
{
    json scenario = {{"cameras", {cameraEntry("cam-a")}}, {"defaultCamera", "cam-a"}};
    // A shallow merge: a key in `more` replaces the whole value of that key, so passing "cameras"
    // drops cam-a instead of adding to it.
    scenario.update(more);
    return scenario;
}

// One status packet and nothing else, then status 1.
void expectFailure(const CameraRun& run, const std::string& message)
{
    EXPECT_EQ(run.outcome.status, 1) << message;
    ASSERT_TRUE(run.stream.complete);
    // An ASSERT, because the next lines index the first packet. It leaves only this helper: the
    // calling test goes on with its next case.
    ASSERT_EQ(run.stream.packets.size(), 1u) << message;
    EXPECT_EQ(run.stream.packets[0].kind, 2);
    // Compared as parsed JSON, so the order of the keys does not matter. The parentheses around
    // the expected value keep the macro from splitting it at its commas.
    EXPECT_EQ(json::parse(run.stream.packets[0].payload),
              (json{{"supported", true}, {"active", false}, {"starting", false}, {"error", message}}));
}

// Frame packets only, at least one of them, and status 0 once standard input closed.
void expectStreamed(const CameraRun& run)
{
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_TRUE(run.stream.complete);
    // Needed beside the loop, which would pass without checking anything if no frame had arrived.
    EXPECT_FALSE(run.stream.packets.empty());
    for (const auto& packet : run.stream.packets)
        EXPECT_EQ(packet.kind, 1);
}

TEST(CameraProgram, RejectsInvalidRequests)
{
    std::string longest;
    for (int i = 0; i < 512; ++i)
        longest += "é";
    // The flag must come first with exactly one value after it. The last case and the next test
    // enclose the length limit, counted in UTF-8 bytes: 512 × 2 = 1024 passes, while 1025 fails
    // although it is only 513 characters.
    const std::vector<std::string> cases[] = {
        {},
        {"--camera"},
        {"--camera", "cam-a", "cam-b"},
        {"cam-a", "--camera"},
        {"--camera", longest + "a"}, // 1025 bytes
    };
    for (const auto& arguments : cases)
        expectFailure(camera(oneCamera(), arguments), "Invalid camera request");
}

TEST(CameraProgram, AcceptsAnIdentifierOf1024Bytes)
{
    std::string longest;
    for (int i = 0; i < 512; ++i)
        longest += "é"; // 512 characters, 1024 bytes
    // The half second leaves time for the first frame, without which expectStreamed fails.
    CameraRun run = camera({{"cameras", {cameraEntry(longest)}}}, {"--camera", longest}, 500ms);
    expectStreamed(run);
}

TEST(CameraProgram, ListModeWinsOverACameraRequest)
{
    // The second case has a `--camera` without its value and the third has stray words, so a
    // listing must not depend on the rest of the line being a valid request.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--camera", "cam-a", "--list"}, {"--list", "--camera"}, {"--list", "extra", "words"}}) {
        CameraRun run = camera(oneCamera(), arguments, 5s);
        EXPECT_EQ(run.outcome.status, 0);
        // Compared as raw text, which also fixes the order of the keys, the absence of spaces and
        // the missing final newline.
        EXPECT_EQ(run.outcome.out, R"([{"id":"cam-a","label":"Camera cam-a"}])");
    }
}

TEST(CameraProgram, ListsAtMost64CamerasUnfiltered)
{
    EXPECT_EQ(camera(json::object(), {"--list"}).outcome.out, "[]");

    json cameras = json::array();
    for (int i = 0; i < 70; ++i)
        cameras.push_back(cameraEntry("cam-" + std::to_string(i)));
    // A disconnected camera is listed all the same: the loop below expects cam-3 in its place. Of
    // the 70 entries the first 64 stay in order, and cam-64 to cam-69 are cut.
    cameras[3]["connected"] = false;
    CameraRun run = camera({{"cameras", cameras}}, {"--list"});
    EXPECT_EQ(run.outcome.status, 0);
    json listed = json::parse(run.outcome.out);
    ASSERT_EQ(listed.size(), 64u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(listed[i]["id"], "cam-" + std::to_string(i));
}

TEST(CameraProgram, ListCutsLongNamesByCharacters)
{
    const std::string accented = "e\xCC\x81"; // one character of two code points
    std::string label, id;
    for (int i = 0; i < 600; ++i)
        label += accented;
    for (int i = 0; i < 1100; ++i)
        id += "한";
    json scenario = {{"cameras", {cameraEntry("usb/front"), cameraEntry(id)}}};
    scenario["cameras"][0]["name"] = label;
    CameraRun run = camera(scenario, {"--list"});
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_NE(run.outcome.out.back(), '\n');
    // Looked for in the raw output, because parsing turns `\/` back into `/` and would hide
    // whether the slash was escaped.
    EXPECT_NE(run.outcome.out.find(R"("id":"usb\/front")"), std::string::npos) << run.outcome.out.substr(0, 100);
    json listed = json::parse(run.outcome.out);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["label"], media::prefixGraphemes(label, 512));
    // Checks the cut without relying on prefixGraphemes: 512 characters of 3 bytes are 1536 bytes.
    // A cut at 512 code points would keep only 256 of these characters, 768 bytes.
    EXPECT_EQ(listed[0]["label"].get<std::string>().size(), 512u * accented.size());
    // The identifier is cut at 1024 characters, not bytes: each of these takes 3 bytes, so 3072
    // remain of the 3300.
    EXPECT_EQ(listed[1]["id"].get<std::string>().size(), 1024u * 3);
}

TEST(CameraProgram, AsksForPermissionOnlyWhenUndecided)
{
    // The answer counts only while access is undecided: "authorized" streams despite "refuse", and
    // "denied" fails despite "grant". The "never" case ends through the 200 ms access timeout,
    // which falls within the 400 ms that input stays open.
    struct Case {
        const char* access;
        const char* answer;
        bool streams;
    } cases[] = {
        {"authorized", "refuse", true},
        {"notDetermined", "grant", true},
        {"notDetermined", "refuse", false},
        {"notDetermined", "never", false},
        {"denied", "grant", false},
        {"restricted", "grant", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.access) + " " + c.answer);
        json scenario =
            oneCamera({{"access", {{"video", c.access}}}, {"answer", {{"video", c.answer}}}, {"accessTimeoutMs", 200}});
        CameraRun run = camera(scenario, {"--camera", "cam-a"}, 400ms);
        if (c.streams)
            expectStreamed(run);
        else
            expectFailure(run, "Camera permission was denied.");
    }
}

TEST(CameraProgram, ChoosesTheRequestedOrTheDefaultCamera)
{
    json noDefault = oneCamera();
    noDefault.erase("defaultCamera");
    expectStreamed(camera(oneCamera(), {"--camera", ""}, 400ms));
    expectFailure(camera(noDefault, {"--camera", ""}), "Camera device is unavailable");
    expectFailure(camera(json::object(), {"--camera", ""}), "Camera device is unavailable");
    expectFailure(camera(oneCamera(), {"--camera", "cam-b"}), "Camera device is unavailable");
    // Identifiers are matched with regard to case, so this one does not find cam-a.
    expectFailure(camera(oneCamera(), {"--camera", "CAM-A"}), "Camera device is unavailable");
}

TEST(CameraProgram, ReportsSessionSetUpFailures)
{
    CameraRun busy = camera(oneCamera({{"openError", {{"cam-a", "Device busy"}}}}), {"--camera", "cam-a"});
    EXPECT_EQ(busy.outcome.status, 1);
    ASSERT_EQ(busy.stream.packets.size(), 1u);
    EXPECT_EQ(busy.stream.packets[0].kind, 2);
    std::string error = json::parse(busy.stream.packets[0].payload)["error"];
    // Only searched for, unlike the exact messages below, so the program may put its own words
    // around the platform's.
    EXPECT_NE(error.find("Device busy"), std::string::npos) << error;

    expectFailure(camera(oneCamera({{"refuseInput", {"cam-a"}}}), {"--camera", "cam-a"}),
                  "Camera device is unavailable");
    expectFailure(camera(oneCamera({{"refuseOutput", {"cam-a"}}}), {"--camera", "cam-a"}),
                  "Camera preview is unavailable");
}

TEST(CameraProgram, RuntimeErrorEndsWithOneStatus)
{
    // A null error stands for a failure without a text of its own, for which the program supplies
    // "Camera disconnected".
    struct Case {
        json error;
        std::string message;
    } cases[] = {
        {"USB link lost", "USB link lost"},
        {nullptr, "Camera disconnected"},
    };
    for (const auto& c : cases) {
        json scenario = oneCamera({{"runtimeErrorAfterMs", 300}, {"runtimeError", c.error}});
        CameraRun run = camera(scenario, {"--camera", "cam-a"}, 5s);
        EXPECT_EQ(run.outcome.status, 1);
        ASSERT_TRUE(run.stream.complete);
        ASSERT_FALSE(run.stream.packets.empty());
        // Every packet but the last must be a frame. Written as `i + 1 < size` because `size - 1`
        // would wrap around on an unsigned zero.
        for (std::size_t i = 0; i + 1 < run.stream.packets.size(); ++i)
            EXPECT_EQ(run.stream.packets[i].kind, 1);
        const auto& last = run.stream.packets.back();
        EXPECT_EQ(last.kind, 2);
        EXPECT_EQ(json::parse(last.payload)["error"], c.message);
        // The error comes after 300 ms while input is held for up to 5 s, so a program that waited
        // for its input to close would exceed the 4 s.
        EXPECT_LT(run.seconds, 4.0) << "the error, not the closed input, ended the program";
    }
}

// A camera's picture size and the size its JPEGs must have.
struct StreamCase {
    int width, height;
    int jpegWidth, jpegHeight;
};

class CameraProgramStream : public testing::TestWithParam<StreamCase> {};

TEST_P(CameraProgramStream, SendsScaledJpegsAtMost15ASecondUntilInputCloses)
{
    const StreamCase c = GetParam();
    // Three different channel values, so that swapped colour channels show up in the centre pixel.
    json scenario = {{"cameras", {cameraEntry("cam-a", c.width, c.height, {255, 128, 0})}}};
    CameraRun run = camera(scenario, {"--camera", "cam-a"}, 1200ms);
    expectStreamed(run);
    // Loosely: 15 a second over the whole run, plus the first frame.
    EXPECT_LE(run.stream.packets.size(), 15 * run.seconds + 1);
    // The upper bound alone would be met by a single frame; this one requires that the stream
    // keeps going.
    EXPECT_GE(run.stream.packets.size(), 3u);
    for (const auto& packet : run.stream.packets) {
        auto jpeg = decodeJpeg(packet.payload);
        ASSERT_TRUE(jpeg);
        EXPECT_EQ(jpeg->width, c.jpegWidth);
        EXPECT_EQ(jpeg->height, c.jpegHeight);
        // Row, then column, times 3 bytes a pixel: for 480 × 360 that is (180 × 480 + 240) × 3 =
        // 259920. The tolerance of 6 below allows for JPEG's losses.
        std::size_t centre = (static_cast<std::size_t>(jpeg->height / 2) * jpeg->width + jpeg->width / 2) * 3;
        EXPECT_NEAR(jpeg->rgb[centre], 255, 6);
        EXPECT_NEAR(jpeg->rgb[centre + 1], 128, 6);
        EXPECT_NEAR(jpeg->rgb[centre + 2], 0, 6);
    }
}

// Pipes as a parent may make them: one whose reader stopped draining it, and non-blocking
// ones (pipe2 with O_NONBLOCK), which the preview shares with its parent.
TEST(CameraProgram, EndsAndFramesWhateverThePipes)
{
    testing_support::TempDir dir;
    std::ofstream(dir / "scenario.json") << json{{"cameras", {cameraEntry("cam-a", 1280, 720)}}}.dump();
    // The preview on the pipes' far ends (the input's read end, the output's write end), which
    // the test then closes.
    struct Pipes {
        testing_support::Pipe input, output;
        explicit Pipes(int flags) : input(flags), output(flags) {}
    };
    auto startPreview = [&](Pipes& pipes) {
        const pid_t child = testing_support::startWithDescriptors(
            testing_support::binary("PelloriCamera-fake"), {"--camera", "cam-a"},
            {"PELLORI_FAKE_DEVICES=" + (dir / "scenario.json").string()}, pipes.input.read.get(),
            pipes.output.write.get());
        // The test must give up its copies of the child's ends. While it held the output's write
        // end, the reading loop further down would never see the end of the stream.
        pipes.input.read.reset();
        pipes.output.write.reset();
        return child;
    };
    {
        SCOPED_TRACE("standard output no longer read, then standard input closed");
        // O_CLOEXEC keeps the test's own ends out of the child. If the child inherited the input's
        // write end, closing it here would not end the child's input.
        Pipes pipes(O_CLOEXEC);
        ::fcntl(pipes.output.read.get(), F_SETPIPE_SZ, 4096); // full after a frame
        const pid_t child = startPreview(pipes);
        std::this_thread::sleep_for(1s);
        // The output's read end stays open and unread here, so the preview faces a full pipe, not
        // a broken one, when its input closes.
        pipes.input.write.reset();
        EXPECT_EQ(testing_support::exitStatusWithin(child, 20s), 0) << "the preview did not end";
    }
    {
        SCOPED_TRACE("non-blocking pipes, read slowly");
        Pipes pipes(O_NONBLOCK | O_CLOEXEC);
        ::fcntl(pipes.output.read.get(), F_SETPIPE_SZ, 4096); // a frame packet takes more than one write
        const pid_t child = startPreview(pipes);
        std::string out;
        char chunk[1024];
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            // Returns -1 when the pipe is empty, since this end is non-blocking too; the loop then
            // just tries again after the pause.
            const ssize_t n = ::read(pipes.output.read.get(), chunk, sizeof chunk);
            if (n > 0)
                out.append(chunk, std::size_t(n));
            std::this_thread::sleep_for(5ms);
        }
        int status = 0;
        // With WNOHANG, 0 means that the child is still running; its process id would mean that it
        // had already ended.
        EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "an empty non-blocking input ended the preview";
        pipes.input.write.reset();
        ::fcntl(pipes.output.read.get(), F_SETFL, 0);
        // Reads block again now, so this runs until the child closes its output. Draining before
        // the wait below matters: a child with a packet left to write could otherwise hang on the
        // full pipe.
        for (ssize_t n; (n = ::read(pipes.output.read.get(), chunk, sizeof chunk)) > 0;)
            out.append(chunk, std::size_t(n));
        pipes.output.read.reset();
        EXPECT_EQ(testing_support::exitStatusWithin(child, 20s), 0);
        const PacketStream stream = parsePackets(out);
        // No packet may be cut short or mixed up, although each one had to pass through a
        // 4096-byte pipe in pieces.
        EXPECT_TRUE(stream.complete);
        ASSERT_GE(stream.packets.size(), 2u);
        for (const auto& packet : stream.packets) {
            EXPECT_EQ(packet.kind, 1);
            EXPECT_TRUE(decodeJpeg(packet.payload));
        }
    }
}

// The expected sizes fit into 640 × 360 with the proportions kept, and nothing is enlarged. 640 ×
// 480 is scaled by 360 / 480 to 480 × 360, 320 × 240 stays as it is, and 1080 × 1920 is scaled by
// 360 / 1920 to 202.5, rounded to 203, × 360.
INSTANTIATE_TEST_SUITE_P(CameraProgram, CameraProgramStream,
                         testing::Values(StreamCase{640, 480, 480, 360}, StreamCase{1280, 720, 640, 360},
                                         StreamCase{320, 240, 320, 240}, StreamCase{1080, 1920, 203, 360}),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                             // Test names allow only letters, digits and underscores, and must be
                             // unique, so each case needs its own camera size.
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

} // namespace
