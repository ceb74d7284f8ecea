// The example parents in examples/ are real clients of the built recorder.

#include "support/probe.h"
#include "support/process.h"

#include <gtest/gtest.h>

namespace {

using namespace testing_support;

// Runs each example script twice through the shell, once to a writable path and once to a path
// that cannot be created, and judges it by exit status, printed text and the movie itself.
TEST(ExampleParents, RecordAMovieAndReportAFailure)
{
    const std::string examples = std::string(PELLORI_SOURCE_DIR) + "/examples/";
    const struct {
        const char* interpreter;
        const char* script;
    } parents[] = {{"python3", "record.py"}, {"node", "record.mjs"}};
    for (const auto& parent : parents) {
        SCOPED_TRACE(parent.script);
        // A missing interpreter skips only its own script; the other one still runs.
        if (shell(std::string("command -v ") + parent.interpreter + " >/dev/null").status != 0) {
            std::cout << parent.interpreter << " is not installed: " << parent.script << " not run\n";
            continue;
        }
        TempDir dir;
        const std::string command = std::string(parent.interpreter) + " '" + examples + parent.script + "' '"
                                    + binary("PelloriRecorder").string() + "' ";
        // The last argument asks for two seconds, which the probed duration must match within 0.05
        // s.
        const CommandResult recorded = shell(command + "'" + (dir / "talk.mp4").string() + "' 2");
        EXPECT_EQ(recorded.status, 0) << recorded.out;
        EXPECT_NE(recorded.out.find("ready: "), std::string::npos) << recorded.out;
        const auto info = probe(dir / "talk.mp4");
        ASSERT_EQ(info["streams"].size(), 2u) << info.dump();
        EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
        EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
        EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.0, 0.05);

        // The folder "missing" is not created, so the output cannot be opened. Standard error is
        // folded in because the failure text is searched for in the captured output.
        const CommandResult failed = shell(command + "'" + (dir / "missing" / "talk.mp4").string() + "' 1 2>&1");
        EXPECT_EQ(failed.status, 1) << failed.out;
        EXPECT_NE(failed.out.find("failed: "), std::string::npos) << failed.out;
    }
}

} // namespace
