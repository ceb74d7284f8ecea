#include "media/platform_error.h"
#include "media/posix_io.h"
#include "support/errors.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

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

} // namespace
