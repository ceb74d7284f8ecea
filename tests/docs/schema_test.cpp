// The JSON Schemas of docs/schemas against what the programs really write.

#include "support/process.h"
#include "support/stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

namespace {

using namespace testing_support;
using nlohmann::json;

// Gathers instances with the verdict each schema should give, then has one Python run check them
// all. Valid reports and inventories come from real program output; the invalid instances are
// written by hand, so a schema that accepts everything fails as well.
TEST(Schemas, DescribeTheRealConfigurationReportsAndInventory)
{
    const std::string python = "/usr/bin/python3";
    if (shell(python + " -c 'import jsonschema' 2>/dev/null").status != 0)
        GTEST_SKIP() << "python3-jsonschema is not installed (tools/dev.sh test installs it)";
    TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the scenario is
    // completely on disk before a program reads it.
    std::ofstream(dir / "devices.json") << R"({"cameras": [{"id": "cam-a", "name": "Front Camera"}],
        "microphones": [{"id": "mic-a", "name": "Desk Mic", "bufferFrames": 480}, {"id": "mic-b", "name": "USB"}],
        "defaultCamera": "cam-a", "defaultMicrophone": "mic-a"})";
    std::ofstream(dir / "refused.json") << R"({"cameras": [{"id": "cam-a"}], "access": {"video": "notDetermined"},
        "answer": {"video": "refuse"}})";
    const std::string devices = "PELLORI_FAKE_DEVICES=" + (dir / "devices.json").string();
    json cases = json::array();
    auto add = [&](const char* schema, const json& instance, bool valid) {
        cases.push_back({{"schema", schema}, {"instance", instance}, {"valid", valid}});
    };

    // A recording with everything: audio, narration, a camera, a pause.
    const json configuration = {{"width", 64},           {"height", 48},         {"fps", 10},
                                {"output", (dir / "talk.mp4").string()},         {"presentationAudio", true},
                                {"microphone", true},    {"camera", true},       {"cameraDevice", "cam-a"},
                                {"language", "eng"}};
    add("configuration", configuration, true);
    // Each round sends 100 ms of media: 4800 mono samples at 48 kHz and one frame with the same
    // timestamp. Twelve rounds make 1.2 s of stream time, sent with 50 ms sleeps in between. The
    // pause and resume follow the sixth round's media directly, and the stop goes out last.
    const Outcome recorded = run(binary("PelloriRecorder-fake"), {}, Feeder([&](int fd) {
        Bytes start = Stream().configuration(configuration.dump()).bytes();
        writeAll(fd, start.data(), start.size());
        for (int i = 0; i < 12; ++i) {
            Stream packets;
            packets.audio(i * 100'000, 48'000, 1, std::vector<float>(4'800, 0.1f));
            packets.frame(i * 100'000, solidFrame(64, 48, 9, 9, 9));
            if (i == 5)
                packets.pause().resume();
            writeAll(fd, packets.bytes().data(), packets.bytes().size());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Bytes stop = Stream().stop().bytes();
        writeAll(fd, stop.data(), stop.size());
    }), {devices});
    ASSERT_EQ(recorded.status, 0) << recorded.out;
    for (const std::string& line : recorded.lines())
        add("report", json::parse(line), true);

    // The odd width of 17 makes the recorder refuse, so that its failure reports meet the schema
    // too.
    const Outcome refused = run(binary("PelloriRecorder-fake"), {},
                                Stream().configuration(R"({"width":17,"height":48,"fps":10,"output":"x"})").bytes());
    for (const std::string& line : refused.lines())
        add("report", json::parse(line), true);
    add("report", json{{"phase", "ready"}}, false);
    add("report", json{{"phase", "recording"}, {"frames", 1}}, false);

    // Each change replaces one key of the accepted configuration, so a rejection can only come
    // from that value.
    for (const json& wrong : {json{{"width", 17}}, json{{"fps", 0}}, json{{"language", "EN"}}, json{{"output", ""}}}) {
        json given = configuration;
        given.update(wrong);
        add("configuration", given, false);
    }
    json missing = configuration;
    missing.erase("output");
    add("configuration", missing, false);

    for (const auto& [scenario, flag] : {std::pair{dir / "devices.json", "list"}, std::pair{dir / "refused.json", "allow"}}) {
        const Outcome inventory = run(binary("PelloriRecorder-fake"), {"--devices", "all", flag}, Bytes{},
                                      {"PELLORI_FAKE_DEVICES=" + scenario.string()});
        // The inventory must be a single line; stopping here also keeps the index below in range.
        ASSERT_EQ(inventory.lines().size(), 1u) << inventory.out;
        add("inventory", json::parse(inventory.lines()[0]), true);
    }
    add("inventory", json{{"cameras", json::array()}}, false);

    std::ofstream(dir / "cases.json") << cases.dump();
    const CommandResult checked = shell(python + " '" + PELLORI_SOURCE_DIR + "/tests/docs/validate.py' '"
                                        + PELLORI_SOURCE_DIR + "/docs/schemas' '" + (dir / "cases.json").string() + "' 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.out;
    // Eleven cases are fixed: six configurations, two handwritten reports and three inventories.
    // The rest are lines the recorder printed, so at least four of those are needed, and a silent
    // recorder cannot pass unnoticed.
    EXPECT_GE(cases.size(), 15u);
}

} // namespace
