// The device inventory of the recorder on the scripted fake platform, compared byte for byte.

#include "support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using namespace testing_support;

// Runs the fake recorder on `scenario` and returns its outcome. The scenario reaches the program
// as a file named in its environment; the folder holding it lives until this function returns,
// after the program has ended.
Outcome inventory(const std::string& scenario, const std::vector<std::string>& arguments)
{
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program starts.
    std::ofstream(dir / "devices.json") << scenario;
    return run(binary("PelloriRecorder-fake"), arguments, Bytes{},
               {"PELLORI_FAKE_DEVICES=" + (dir / "devices.json").string()});
}

TEST(DeviceInventory, ListsBothKindsWhateverTheKind)
{
    // The quotes, the slash and the Korean name are there for the escaping checked below.
    const std::string scenario = R"({
        "cameras": [ {"id": "cam/1", "name": "Front \"HD\" Camera"} ],
        "microphones": [ {"id": "mic-a", "name": "Desk Mic"}, {"id": "mic-b", "name": "헤드셋"} ] })";
    // The keys come in alphabetical order, a slash is written as \/, quotes are escaped, Korean
    // text stays as it is, and one newline ends the document.
    const std::string expected =
        R"({"cameras":[{"id":"cam\/1","label":"Front \"HD\" Camera"}],"error":null,"loading":false,)"
        R"("microphones":[{"id":"mic-a","label":"Desk Mic"},{"id":"mic-b","label":"헤드셋"}],"supported":true})"
        "\n";
    // Asking for one kind, or passing something other than "allow", must not change the lists:
    // both kinds appear in all three runs.
    for (std::vector<std::string> arguments : {std::vector<std::string>{"--devices", "camera", "allow"},
                                               {"--devices", "microphone", "no"},
                                               {"--devices", "all", "allow"}}) {
        Outcome outcome = inventory(scenario, arguments);
        EXPECT_EQ(outcome.out, expected) << arguments[1];
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
    }
}

// The fake platform's scenario file named but missing is an error, not a machine without
// devices (a mistyped path would let every "no device" test pass without testing anything).
TEST(DeviceInventory, AMissingScenarioFileIsAnError)
{
    TempDir dir;
    // The folder exists but the file in it was never written, which gives error 2, no such file.
    const auto missing = dir / "missing.json";
    const Outcome outcome = run(binary("PelloriRecorder-fake"), {"--devices", "all", "allow"}, Bytes{},
                                {"PELLORI_FAKE_DEVICES=" + missing.string()});
    EXPECT_EQ(outcome.status, 1);
    // The report escapes each slash, so the path is escaped the same way before comparing: /tmp/a
    // becomes \/tmp\/a.
    std::string path;
    for (char c : missing.string())
        path += c == '/' ? std::string("\\/") : std::string(1, c);
    EXPECT_EQ(outcome.out, R"({"error":"POSIX error 2 (No such file or directory): )" + path + R"(","phase":"failed"})" "\n");
}

TEST(DeviceInventory, PermissionRefusalIsReportedInTheDocument)
{
    // `error` is the JSON value as it stands in the output, with its quotes, or a bare null. In
    // the last row video is denied but only the microphone is asked for, so no error is reported.
    struct Case {
        const char* scenario;
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {R"({"access": {"audio": "denied"}, "microphones": [{"id": "m", "name": "M"}]})", {"--devices", "all", "allow"},
         R"("permission_denied")"},
        {R"({"access": {"video": "notDetermined"}, "answer": {"video": "refuse"}})", {"--devices", "camera", "allow"},
         R"("permission_denied")"},
        {R"({"access": {"video": "notDetermined"}, "answer": {"video": "never"}, "accessTimeoutMs": 100})",
         {"--devices", "camera", "allow"}, R"("permission_denied")"},
        // Without "allow" nothing is asked, even when access was never decided.
        {R"({"access": {"audio": "notDetermined"}, "answer": {"audio": "never"}, "accessTimeoutMs": 60000})",
         {"--devices", "microphone", "nope"}, "null"},
        {R"({"access": {"video": "denied"}})", {"--devices", "microphone", "allow"}, "null"},
    };
    for (const auto& c : cases) {
        Outcome outcome = inventory(c.scenario, c.arguments);
        // The comma closes the match, so the whole value has to be equal and not just its
        // beginning.
        EXPECT_NE(outcome.out.find(std::string(R"("error":)") + c.error + ","), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.out.find(R"("cameras":[)"), std::string::npos);
        EXPECT_NE(outcome.out.find(R"("microphones":[)"), std::string::npos);
        // A refusal is part of the answer, not a failure of the program, so the exit status stays
        // 0.
        EXPECT_EQ(outcome.status, 0);
    }
    // Microphones denied: the document still lists what the platform reports.
    Outcome outcome = inventory(R"({"access": {"audio": "denied"}, "microphones": [{"id": "m", "name": "M"}]})",
                                {"--devices", "all", "allow"});
    EXPECT_NE(outcome.out.find(R"("microphones":[{"id":"m","label":"M"}])"), std::string::npos);
}

TEST(DeviceInventory, FiltersAndCuts)
{
    // Of two connected cameras with one identifier the first is kept, but an unplugged one does
    // not hide a later one that is connected. An identifier of 1024 bytes is listed and one of
    // 1025 is left out.
    std::string cameras = R"({"id": "dup", "name": "First"}, {"id": "dup", "name": "Second"},
                             {"id": "off", "name": "Unplugged", "connected": false}, {"id": "off", "name": "Plugged"},
                             {"id": ")" + std::string(1025, 'x') + R"(", "name": "Too long"},
                             {"id": ")" + std::string(1024, 'y') + R"(", "name": "Just fits"})";
    std::string longName;
    for (int i = 0; i < 300; ++i)
        longName += "e\u0301"; // one character: e and a combining accent
    cameras += R"(, {"id": "long", "name": ")" + longName + R"("})";
    // More cameras than the list may hold, so that its end is cut as well.
    for (int i = 0; i < 200; ++i)
        cameras += R"(, {"id": "c)" + std::to_string(i) + R"(", "name": "C"})";
    Outcome outcome = inventory(R"({"cameras": [)" + cameras + "]}", {"--devices", "camera", "x"});
    ASSERT_EQ(outcome.status, 0);
    auto document = nlohmann::json::parse(outcome.out);
    const auto& listed = document["cameras"];
    // The list stops at 128 entries: First, Plugged, Just fits and the long name take places 0 to
    // 3, and c0 to c123 the other 124, so c123 is at 127.
    ASSERT_EQ(listed.size(), 128u);
    EXPECT_EQ(listed[0]["label"], "First");
    EXPECT_EQ(listed[1]["label"], "Plugged");
    EXPECT_EQ(listed[2]["id"], std::string(1024, 'y'));
    // The label is cut to 256 characters as a reader counts them, here 512 code points: a cut by
    // bytes or code points would keep fewer letters or part an accent from its letter.
    std::string cut;
    for (int i = 0; i < 256; ++i)
        cut += "e\u0301";
    EXPECT_EQ(listed[3]["label"], cut);
    EXPECT_EQ(listed[127]["id"], "c123");
}

} // namespace
