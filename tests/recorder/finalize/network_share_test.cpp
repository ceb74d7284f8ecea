// A folder on a file system without a rename that refuses to replace (NFS, SMB, FUSE): the
// stop still moves a video-only recording's file to the output, a failure still keeps the
// working files together, and neither ever goes over an entry that appeared meanwhile.

#include "support/live.h"
#include "support/process.h"
#include "support/stream.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Leaves out presentation audio, so that the stop moves the video file instead of exporting a new
// movie. The path goes into the JSON unescaped and must hold no quote or backslash.
std::string configuration(const fs::path& output)
{
    return R"({"width":32,"height":32,"fps":10,"output":")" + output.string() + R"("})";
}

// Returns `count` frame packets 100 ms apart, always starting at time 0, each in its own shade of
// red while `count` is at most 13; beyond that 20 * i wraps around.
Bytes frames(int count)
{
    Stream stream;
    for (int i = 0; i < count; ++i)
        stream.frame(std::uint64_t(i) * 100'000, solidFrame(32, 32, std::uint8_t(20 * i), 90, 200));
    return stream.bytes();
}

// Reads the whole file; one that cannot be opened gives an empty string.
std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(NetworkShare, TheStopAndAFailureMoveTheirFilesWithoutARenameThatRefusesToReplace)
{
    {
        SCOPED_TRACE("a stop");
        TempDir dir;
        const Outcome outcome = run(binary("PelloriRecorder"), {},
                                    Stream().configuration(configuration(dir / "talk.mp4")).raw(frames(10)).stop().bytes(),
                                    preloaded("no_rename_noreplace"));
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_NE(outcome.lines().back().find(R"("phase":"ready")"), std::string::npos);
        EXPECT_TRUE(fs::exists(dir / "talk.mp4"));
        EXPECT_FALSE(fs::exists(dir / "video.mp4"));
    }
    {
        SCOPED_TRACE("a failure past the first frame");
        TempDir dir;
        // The second batch starts again at time 0 after a frame at 900 ms, and that step back is
        // the failure. An input that merely ended would be a cancel, which keeps nothing.
        const Outcome outcome =
            run(binary("PelloriRecorder"), {},
                Stream().configuration(configuration(dir / "talk.mp4")).raw(frames(10)).raw(frames(1)).bytes(),
                preloaded("no_rename_noreplace"));
        EXPECT_EQ(outcome.status, 1);
        const auto kept = recoveryFolders(dir.path(), "talk.mp4");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(fs::exists(kept[0] / "video.mp4"));
        EXPECT_FALSE(fs::exists(dir / "video.mp4"));
    }
    {
        SCOPED_TRACE("an output that appeared while recording");
        TempDir dir;
        // A live program is needed here, because the output has to appear between the first frame
        // and the stop.
        LiveProgram recorder(binary("PelloriRecorder"), {}, preloaded("no_rename_noreplace"));
        ASSERT_TRUE(recorder.send(Stream().configuration(configuration(dir / "talk.mp4")).raw(frames(10)).bytes()));
        // The first frame's report shows that the recording is under way before the other file is
        // put in its place.
        ASSERT_TRUE(recorder.waitFor(R"("frames":1,)", 20s));
        // The stream closes within this statement, so the text is on disk before the stop is sent.
        std::ofstream(dir / "talk.mp4") << "someone else's";
        ASSERT_TRUE(recorder.send(Stream().stop().bytes()));
        const Outcome outcome = recorder.wait();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.out.find("File exists"), std::string::npos) << outcome.out;
        // The other file is untouched, and the recording is not lost either: its video waits in a
        // recovery folder.
        EXPECT_EQ(contents(dir / "talk.mp4"), "someone else's");
        const auto kept = recoveryFolders(dir.path(), "talk.mp4");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(fs::exists(kept[0] / "video.mp4"));
    }
}

} // namespace
