// What the programs answer at a command line, and what keeps its old meaning.

#include "support/process.h"

#include <gtest/gtest.h>

namespace {

using namespace testing_support;

TEST(CommandLine, HelpAndVersionAloneAreAnsweredEverythingElseKeepsItsMeaning)
{
    const struct {
        const char* program;
        std::vector<std::string> arguments;
        int status;
        std::string outStart;
    } cases[] = {
        {"PelloriRecorder", {"--help"}, 0, "Usage:\n  PelloriRecorder "},
        {"PelloriRecorder", {"--version"}, 0, "PelloriRecorder " PELLORI_VERSION "\nFFmpeg "},
        {"PelloriCamera", {"--help"}, 0, "Usage:\n  PelloriCamera "},
        {"PelloriCamera", {"--version"}, 0, "PelloriCamera " PELLORI_VERSION "\nFFmpeg "},
        // Unknown arguments are ignored and the recorder records: here, an input that ends.
        {"PelloriRecorder", {"--help", "me"}, 1, R"x({"error":"message(\"Recording input ended before stop\")")x"},
        {"PelloriRecorder", {"-h"}, 1, R"x({"error":"message(\"Recording input ended before stop\")")x"},
        // The preview program answers anything else as an invalid request: a status packet.
        {"PelloriCamera", {"--version", "2"}, 1, std::string("\x02", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.program << " " << c.arguments[0] << " (" << c.arguments.size() << ")");
        const Outcome outcome = run(binary(c.program), c.arguments, Bytes{});
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out.substr(0, c.outStart.size()), c.outStart) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
}

// No parent drives the recorder through a terminal: a person who starts it by hand learns how
// to use it instead of a silent wait.
TEST(CommandLine, ARecorderOnATerminalShowsItsUsage)
{
    if (shell("command -v script >/dev/null").status != 0)
        GTEST_SKIP() << "script(1) is not installed";
    const CommandResult typed = shell("script -qec '" + binary("PelloriRecorder").string() + "' /dev/null </dev/null");
    EXPECT_EQ(typed.status, 2);
    EXPECT_NE(typed.out.find("Usage:"), std::string::npos) << typed.out;
    const CommandResult inventory =
        shell("script -qec '" + binary("PelloriRecorder-fake").string() + " --devices all list' /dev/null </dev/null");
    EXPECT_EQ(inventory.status, 0);
    EXPECT_NE(inventory.out.find("\"supported\":true"), std::string::npos) << inventory.out;
}

} // namespace
