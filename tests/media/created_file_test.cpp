#include "media/platform_error.h"
#include "media/posix_io.h"
#include "support/errors.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(media::CreatedFile& file, const std::string& text)
{
    ASSERT_EQ(media::writeFully(file.descriptor.get(), text.data(), text.size()), 0);
}

// The POSIX error of `action`, or 0.
long errorOf(const std::function<void()>& action)
{
    const auto error = testing_support::platformErrorOf(action);
    return error ? error->code() : 0;
}

// Until it is published the file has no name in the folder; published, it is the file written.
TEST(CreatedFile, HasNoNameUntilPublished)
{
    TempDir dir;
    media::CreatedFile file = media::createBeside(dir / "talk.mp4", 0644);
    put(file, "movie");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_TRUE(testing_support::holdsUnnamedFileIn(0, dir.path()));
    media::publishNoReplace(file, dir / "talk.mp4");
    EXPECT_EQ(contents(dir / "talk.mp4"), "movie");
    EXPECT_EQ(fs::status(dir / "talk.mp4").permissions() & fs::perms::owner_write, fs::perms::owner_write);
    EXPECT_EQ(testing_support::entriesStartingWith(dir.path(), "."), std::vector<std::string>{});
}

// Publishing never replaces unless asked to; replacing leaves nothing else behind.
TEST(CreatedFile, PublishesOverAnEntryOnlyWhenReplacing)
{
    TempDir dir;
    { std::ofstream(dir / "video.mp4") << "fragments"; }
    media::CreatedFile file = media::createBeside(dir / "video.mp4", 0644);
    put(file, "rewrite");
    EXPECT_EQ(errorOf([&] { media::publishNoReplace(file, dir / "video.mp4"); }), EEXIST);
    EXPECT_EQ(contents(dir / "video.mp4"), "fragments");
    media::publishReplacing(file, dir / "video.mp4");
    EXPECT_EQ(contents(dir / "video.mp4"), "rewrite");
    EXPECT_EQ(testing_support::entriesStartingWith(dir.path(), "."), std::vector<std::string>{});
}

// A file given up leaves nothing, and a folder that does not exist is the creation's error.
TEST(CreatedFile, DiscardLeavesNothing)
{
    TempDir dir;
    media::CreatedFile file = media::createBeside(dir / "talk.mp4", 0644);
    put(file, "partial");
    media::discard(file);
    EXPECT_FALSE(file.descriptor.isValid());
    EXPECT_FALSE(testing_support::holdsUnnamedFileIn(0, dir.path()));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(errorOf([&] { media::createBeside(dir / "missing" / "talk.mp4", 0644); }), ENOENT);
}

// What a killed process left under a hidden name goes; a file someone still has open (and so
// locked), or a name createBeside does not give, stays.
TEST(CreatedFile, AbandonedHiddenFilesAreRemovedAndNothingElse)
{
    TempDir dir;
    const struct {
        const char* name;
        bool locked;
        bool removed;
    } entries[] = {
        {".talk.mp4.k1ll3d00", false, true},   // a partial movie, its writer killed
        {".talk.mp4.0123abcd", true, false},    // a movie still being written
        {".talk.mp4.ABCDEFGH", false, false},   // letters createBeside does not use
        {".talk.mp4.abcdefg", false, false},    // too short
        {".talk.mp4.abcdefghi", false, false},  // too long
        {".talk.mp4", false, false},
        {"talk.mp4.abcdefgh", false, false},    // not hidden
        {".video.mp4.abcdefgh", false, false},  // beside another file
    };
    std::vector<media::UniqueFd> holders;
    for (const auto& entry : entries) {
        std::ofstream(dir / entry.name) << "bytes";
        if (entry.locked) {
            holders.emplace_back(::open((dir / entry.name).c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_EQ(::flock(holders.back().get(), LOCK_EX | LOCK_NB), 0);
        }
    }
    fs::create_directory(dir / ".talk.mp4.d1r3ct0r");
    EXPECT_EQ(media::removeAbandonedBeside(dir / "talk.mp4"), 1);
    for (const auto& entry : entries)
        EXPECT_EQ(fs::exists(dir / entry.name), !entry.removed) << entry.name;
    EXPECT_TRUE(fs::is_directory(dir / ".talk.mp4.d1r3ct0r"));
    EXPECT_EQ(media::removeAbandonedBeside(dir / "missing" / "talk.mp4"), 0);
}

// A created file is locked while it is open, so a sweep beside it leaves it alone.
TEST(CreatedFile, IsLockedWhileOpen)
{
    TempDir dir;
    media::CreatedFile file = media::createBeside(dir / "talk.mp4", 0644);
    const media::UniqueFd other(::open(("/proc/self/fd/" + std::to_string(file.descriptor.get())).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other.isValid());
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    media::discard(file);
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

} // namespace
