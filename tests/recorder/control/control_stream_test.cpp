// The recorder as a process: control streams piped in, every output line compared byte for byte.

#include "support/process.h"
#include "support/stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using namespace testing_support;

// Printed once the configuration is accepted and before any frame arrives, so it also shows how
// far a failing run got. Lines are compared as text, so the key order and the escaped slash
// matter.
const std::string kFirstLine = R"({"durationMs":0,"frames":0,"mimeType":"video\/mp4","phase":"recording"})";

// Wraps the text as RecordingError's description does and then as a JSON string, hence the
// backslashes before the inner quotes. The message goes in as it is, so pass only text without
// quotes, slashes or backslashes.
std::string failed(const std::string& message)
{
    return R"x({"error":"message(\")x" + message + R"x(\")","phase":"failed"})x";
}

// The extra text lands right after the output's closing quote, so it must start with a comma to
// add a key. A 32 by 16 picture makes each frame 32 * 16 * 4 = 2,048 bytes.
std::string configuration(const TempDir& dir, const std::string& extra = "")
{
    return R"({"width":32,"height":16,"fps":10,"output":")" + (dir / "talk.mp4").string() + "\"" + extra + "}";
}

// The input is complete from the start, so a stream without a stop packet makes the recorder fail
// at its end.
Outcome record(const Bytes& input, const std::vector<std::string>& arguments = {})
{
    return run(binary("PelloriRecorder"), arguments, input);
}

TEST(ControlStream, RefusesBadPrefixes)
{
    TempDir dir;
    // A four-byte length precedes the JSON. 0 and 16,385 are refused for their size, the second
    // although all its bytes follow. A length of 10 followed by two bytes is a cut-off stream, not
    // bad JSON.
    struct Case {
        const char* name;
        Bytes input;
        std::string line;
    } cases[] = {
        {"empty input", {}, failed("Recording input ended before stop")},
        {"half a length", {5, 0}, failed("Recording input ended before stop")},
        {"length 0", Stream().u32(0).bytes(), failed("Invalid configuration size")},
        {"length 16,385", Stream().u32(16'385).raw(Bytes(16'385, ' ')).bytes(), failed("Invalid configuration size")},
        {"configuration cut short", Stream().u32(10).raw({'{', '}'}).bytes(), failed("Recording input ended before stop")},
        {"array", Stream().configuration("[1,2]").bytes(), failed("Invalid recording configuration")},
        {"missing output", Stream().configuration(R"({"width":32,"height":16,"fps":10})").bytes(),
         failed("Invalid recording configuration")},
    };
    for (const auto& c : cases) {
        Outcome outcome = record(c.input);
        EXPECT_EQ(outcome.status, 1) << c.name;
        // The failure is the only line: the first report must not appear for a refused
        // configuration.
        EXPECT_EQ(outcome.out, c.line + "\n") << c.name;
        EXPECT_EQ(outcome.err, "") << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ControlStream, AcceptsTheLargestConfiguration)
{
    TempDir dir;
    std::string json = configuration(dir);
    // Spaces just before the closing brace keep the JSON valid while bringing it to exactly 16,384
    // bytes, one below the refused 16,385.
    json.insert(json.size() - 1, std::string(16'384 - json.size(), ' '));
    ASSERT_EQ(json.size(), 16'384u);
    Outcome outcome = record(Stream().configuration(json).bytes());
    EXPECT_EQ(outcome.out, kFirstLine + "\n" + failed("Recording input ended before stop") + "\n");
    EXPECT_EQ(outcome.status, 1);
}

TEST(ControlStream, InvalidJsonCarriesTheParserError)
{
    TempDir dir;
    // An unfinished object, a bare number and a string with a byte that is not UTF-8 all count as
    // parser errors. The array in RefusesBadPrefixes gets past the parser and is refused with a
    // different message.
    for (std::string text : {std::string(R"({"width":32,)"), std::string("5"), std::string("{\"a\":\"\xff\"}")}) {
        Outcome outcome = record(Stream().configuration(text).bytes());
        EXPECT_EQ(outcome.status, 1) << text;
        auto lines = outcome.lines();
        ASSERT_EQ(lines.size(), 1u) << text;
        // Only the start and end are compared, because the middle is the parser's own wording.
        EXPECT_TRUE(lines[0].starts_with(R"({"error":"JSON error )")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(R"(,"phase":"failed"})")) << lines[0];
    }
}

TEST(ControlStream, InputEndingAnywhereBeforeStopFails)
{
    TempDir dir;
    Bytes start = Stream().configuration(configuration(dir)).bytes();
    Bytes frame = Stream().frame(0, solidFrame(32, 16, 9, 9, 9)).bytes();
    // A frame packet is 13 header bytes plus 2,048 of pixels, so 5 bytes end within the header and
    // 100 bytes include only 87 of the payload. Only the complete frame adds a report.
    struct Case {
        const char* name;
        Bytes tail;
        std::vector<std::string> lines;
    } cases[] = {
        {"right after the first report", {}, {kFirstLine}},
        {"inside a header", Bytes(frame.begin(), frame.begin() + 5), {kFirstLine}},
        {"inside a payload", Bytes(frame.begin(), frame.begin() + 100), {kFirstLine}},
        {"between packets", frame, {kFirstLine, R"({"durationMs":0,"frames":1,"phase":"recording"})"}},
    };
    for (const auto& c : cases) {
        TempDir run;
        Bytes input = Stream().configuration(configuration(run)).raw(c.tail).bytes();
        Outcome outcome = record(input);
        auto expected = c.lines;
        // Ending on a packet boundary is no better than ending inside one: without a stop packet
        // the recording fails.
        expected.push_back(failed("Recording input ended before stop"));
        EXPECT_EQ(outcome.lines(), expected) << c.name;
        EXPECT_EQ(outcome.status, 1) << c.name;
        // The unfinished video is discarded; nothing else was configured.
        EXPECT_TRUE(std::filesystem::is_empty(run.path())) << c.name;
    }
}

TEST(ControlStream, PacketLimitsAndUnknownTypes)
{
    // The over-limit case sends a header alone, so its length must be refused before the payload
    // is awaited; otherwise the error would be that the input ended. A frame's size is checked
    // after reading: 2,047 complete bytes are a wrong size, but 2,052 announced with 1,000 sent is
    // a cut-off stream.
    struct Case {
        const char* name;
        Bytes packets;
        std::string last;
    } cases[] = {
        {"length over the limit", Stream().header(1, 0, 33'177'601).bytes(), failed("Recording packet is too large")},
        {"type 0 consumes its payload", Stream().packet(0, 0, Bytes(10, 7)).bytes(), failed("Unknown recording packet")},
        {"type 6 consumes its payload", Stream().packet(6, 0, Bytes(10, 7)).bytes(), failed("Unknown recording packet")},
        // Cut short, an unknown packet is reported as cut short: the payload is read before the type.
        {"type 6 cut short", Stream().header(6, 0, 10).raw(Bytes(5, 7)).bytes(), failed("Recording input ended before stop")},
        {"a frame of the wrong size", Stream().frame(0, Bytes(32 * 16 * 4 - 1)).bytes(),
         failed("Invalid recording frame or timestamp")},
        {"a frame cut short", Stream().header(1, 0, 32 * 16 * 4).raw(Bytes(1000, 7)).bytes(),
         failed("Recording input ended before stop")},
        {"a frame of the wrong size cut short", Stream().header(1, 0, 32 * 16 * 4 + 4).raw(Bytes(1000, 7)).bytes(),
         failed("Recording input ended before stop")},
        {"stop before any frame", Stream().stop().bytes(), failed("No presentation frames were recorded")},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Outcome outcome = record(Stream().configuration(configuration(dir)).raw(c.packets).bytes());
        EXPECT_EQ(outcome.lines(), (std::vector<std::string>{kFirstLine, c.last})) << c.name;
        EXPECT_EQ(outcome.status, 1) << c.name;
    }
}

TEST(ControlStream, ALengthAtTheLimitIsReadWhole)
{
    // The frame and the stop are understood only if all 33,177,600 payload bytes were consumed;
    // leftovers would be taken for the next header.
    TempDir dir;
    // Presentation audio is off, so the packet is read and dropped.
    Bytes input = Stream()
                      .configuration(configuration(dir))
                      .packet(2, 0, Bytes(33'177'600, 1))
                      .frame(0, solidFrame(32, 16, 1, 2, 3))
                      .stop()
                      .bytes();
    Outcome outcome = record(input);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "talk.mp4"));
}

TEST(ControlStream, HeaderArrivingOneByteAtATime)
{
    TempDir dir;
    Bytes prefix = Stream().configuration(configuration(dir)).bytes();
    Bytes frame = Stream().frame(100'000, solidFrame(32, 16, 200, 10, 10)).bytes();
    Bytes stop = Stream().stop().bytes();
    // A pipe read may return fewer bytes than asked for, so the recorder has to gather one header
    // over many reads. The short sleeps keep the bytes from arriving together.
    Outcome outcome = run(binary("PelloriRecorder"), {}, [&](int fd) {
        writeAll(fd, prefix.data(), prefix.size());
        for (const Bytes* packet : {&frame, &stop})
            for (std::size_t i = 0; i < 13; ++i) {
                writeAll(fd, packet->data() + i, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (i == 12)
                    writeAll(fd, packet->data() + 13, packet->size() - 13);
            }
    });
    auto lines = outcome.lines();
    // This check is fatal because the lines are indexed below. Timestamps are in microseconds:
    // 100,000 gives a durationMs of 100.
    ASSERT_EQ(lines.size(), 4u) << outcome.out;
    EXPECT_EQ(lines[1], R"({"durationMs":100,"frames":1,"phase":"recording"})");
    EXPECT_EQ(lines[2], R"({"frames":1,"phase":"finalizing"})");
    EXPECT_EQ(outcome.status, 0);
}

TEST(ControlStream, PauseAndResumeAnswerEveryPacket)
{
    TempDir dir;
    auto f = solidFrame(32, 16, 0, 0, 255);
    // Each pause and resume is answered, even when repeated or sent before the first frame. Frames
    // need not be: the one at 50,000 is accepted without a line. The one at 60,000 arrives while
    // paused and is refused with the same message as a frame of the wrong size.
    Bytes input = Stream()
                      .configuration(configuration(dir))
                      .pause()
                      .resume()
                      .frame(0, f)
                      .pause()
                      .pause()
                      .resume()
                      .resume()
                      .frame(50'000, f)
                      .pause()
                      .frame(60'000, f)
                      .bytes();
    Outcome outcome = record(input);
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{
                                   kFirstLine,
                                   R"({"phase":"paused"})",
                                   R"({"phase":"recording"})",
                                   R"({"durationMs":0,"frames":1,"phase":"recording"})",
                                   R"({"phase":"paused"})",
                                   R"({"phase":"paused"})",
                                   R"({"phase":"recording"})",
                                   R"({"phase":"recording"})",
                                   R"({"phase":"paused"})",
                                   failed("Invalid recording frame or timestamp"),
                               }));
    EXPECT_EQ(outcome.status, 1);
}

TEST(ControlStream, StopLeavesTheRestUnread)
{
    TempDir dir;
    Bytes input = Stream()
                      .configuration(configuration(dir))
                      .frame(0, solidFrame(32, 16, 5, 5, 5))
                      .stop()
                      .raw({1, 2, 3, 4, 5, 6, 7})
                      .bytes();
    std::filesystem::path file = dir / "stream.bin";
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the recorder opens the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    std::uint64_t consumed = 0;
    Outcome outcome = runFromFile(binary("PelloriRecorder"), file, consumed);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    // Exactly the seven trailing bytes remain, so the recorder must not read ahead past the stop
    // packet, as a buffered reader would.
    EXPECT_EQ(consumed, input.size() - 7);
    EXPECT_TRUE(outcome.lines().back().ends_with(R"("phase":"ready"})"));
}

TEST(ControlStream, ArgumentsPickTheMode)
{
    // The device kind must match exactly, case included, while the third argument may be any word,
    // such as nope. With empty input, recording mode gives itself away by its own failure message.
    const std::string inventory = R"({"cameras":[],"error":null,"loading":false,"microphones":[],"supported":true})";
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        int status;
    } cases[] = {
        {{"--devices", "camera", "allow"}, inventory + "\n", 0},
        {{"--devices", "microphone", "nope"}, inventory + "\n", 0},
        {{"--devices", "all", "allow"}, inventory + "\n", 0},
        {{"--devices", "Camera", "allow"}, failed("Invalid device kind") + "\n", 1},
        // Any other shape records, and so waits for a configuration that never comes.
        {{"--devices", "camera"}, failed("Recording input ended before stop") + "\n", 1},
        {{"--devices", "camera", "allow", "extra"}, failed("Recording input ended before stop") + "\n", 1},
        {{"camera", "--devices", "allow"}, failed("Recording input ended before stop") + "\n", 1},
    };
    for (const auto& c : cases) {
        // The fake program without a scenario: a machine with no devices, whatever this one has.
        Outcome outcome = run(binary("PelloriRecorder-fake"), c.arguments, Bytes{});
        // The label reads two arguments, so each case needs at least two.
        EXPECT_EQ(outcome.out, c.out) << c.arguments[0] << " " << c.arguments[1];
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, "");
    }
}

} // namespace
