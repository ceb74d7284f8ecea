// The opt-in diagnostic log: what it says, and that it changes nothing else.

#include "support/process.h"
#include "support/stream.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace testing_support;

// A file that cannot be opened yields an empty string, so a missing log shows up as a phrase that
// was not found.
std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DiagnosticLog, SaysWhyAndChangesNothingElse)
{
    TempDir dir;
    std::ofstream(dir / "devices.json") << R"({"microphones": [{"id": "mic-a", "name": "Desk Mic", "bufferFrames": 480}],
                                              "defaultMicrophone": "mic-a"})";
    // The fake program takes its devices from this file, so the microphone case does not depend on
    // the machine's hardware.
    const std::string fake = "PELLORI_FAKE_DEVICES=" + (dir / "devices.json").string();
    // Each configuration stops inside the open output string; the loop adds the path and closes
    // it. Phrases about durations stop short of the number, which varies from run to run.
    const struct {
        const char* name;
        std::string configuration;
        std::vector<std::string> said;
    } cases[] = {
        {"a misspelt key", R"({"width":32,"height":32,"fps":10,"presentationaudio":true,"output":")", {"unknown key \"presentationaudio\" ignored"}},
        {"a wrong value", R"({"width":32,"height":31,"fps":10,"output":")", {"width 32 and height 31 must be even"}},
        {"the microphone in use", R"({"width":32,"height":32,"fps":10,"microphone":true,"output":")",
         {"microphone: \"mic-a\" (Desk Mic)", "finish: the video finished in ", "finish: the export of 1 audio tracks took ",
          "finish: the movie was ready "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = (dir / (std::string(c.name) + ".mp4")).string();
        Stream input;
        input.configuration(c.configuration + output + "\"}").frame(0, solidFrame(32, 32, 1, 2, 3));
        // Two frames 400 ms apart leave the microphone time to deliver, even when the
        // recorder starts slowly on a busy machine.
        const Bytes first = input.bytes();
        // Both runs use this feed, so the quiet and the logged recorder get identical packets. The
        // second frame's timestamp of 100,000 is stream time and need not match the 400 ms wait.
        auto feed = Feeder([&](int fd) {
            writeAll(fd, first.data(), first.size());
            ::usleep(400'000);
            Bytes rest = Stream().frame(100'000, solidFrame(32, 32, 1, 2, 3)).stop().bytes();
            writeAll(fd, rest.data(), rest.size());
        });
        const Outcome quiet = run(binary("PelloriRecorder-fake"), {}, feed, {fake});
        // The logged run must start from the same directory state as the quiet one. Removing a
        // file that does not exist is not an error here.
        for (const char* file : {"video.mp4", "microphone.wav"})
            std::filesystem::remove(dir / file);
        std::filesystem::remove(output);
        const Outcome logged = run(binary("PelloriRecorder-fake"), {}, feed, {fake, "PELLORI_LOG=" + (dir / "log").string()});

        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(logged.err, "");
        EXPECT_EQ(logged.status, quiet.status);
        // The same reports, but for the movie's size.
        auto withoutBytes = [](std::vector<std::string> lines) {
            // Cuts from the key through the comma after its value: {"bytes":812,"x":1} becomes
            // {"x":1}.
            for (auto& line : lines)
                if (auto at = line.find("\"bytes\":"); at != std::string::npos)
                    line.erase(at, line.find(',', at) + 1 - at);
            return lines;
        };
        EXPECT_EQ(withoutBytes(logged.lines()), withoutBytes(quiet.lines()));
        const std::string log = contents(dir / "log");
        for (const std::string& said : c.said)
            EXPECT_NE(log.find(said), std::string::npos) << log;
        // Starting each case without a log keeps a phrase from an earlier case from satisfying a
        // later search.
        std::filesystem::remove(dir / "log");
        for (const char* file : {"video.mp4", "microphone.wav"})
            std::filesystem::remove(dir / file);
    }
}

} // namespace
