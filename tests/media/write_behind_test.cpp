#include "media/posix_io.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

using media::WriteBehind;

// What cachestat(2) (Linux 6.5) says of a file's pages in a range: those not yet on the disk.
struct PageStates {
    std::uint64_t dirty = 0;
    std::uint64_t writeback = 0;
};

std::optional<PageStates> pageStates(int fd, std::uint64_t offset, std::uint64_t length)
{
    constexpr long kCachestat = 451; // x86-64 and every architecture of the unified table
    struct {
        std::uint64_t offset, length;
    } range{offset, length};
    struct {
        std::uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
    } states{};
    if (::syscall(kCachestat, fd, &range, &states, 0) != 0)
        return std::nullopt;
    return PageStates{states.dirty, states.writeback};
}

// A large file written in pieces of uneven size: once written, every byte but the last window
// is on the disk, so that the final fdatasync has at most a window left to wait for.
TEST(WriteBehind, LeavesAtMostTheLastWindowForTheFinalSync)
{
    testing_support::TempDir dir;
    struct statfs info {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &info), 0);
    if (info.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "the temporary folder is in memory: there is no disk to hand the file to";
    const media::UniqueFd file(::open((dir / "movie.mp4").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.isValid());

    WriteBehind behind(file.get(), 0);
    const std::uint64_t total = 2 * WriteBehind::kWindow + WriteBehind::kBlock + 12'345;
    std::vector<std::uint8_t> bytes(1'000'003, 0x5a);
    std::uint64_t written = 0;
    while (written < total) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), total - written));
        ASSERT_EQ(media::writeFully(file.get(), bytes.data(), size), 0);
        written += size;
        ASSERT_EQ(behind.reached(written), 0);
        ASSERT_LE(behind.settled(), behind.started());
        ASSERT_LE(behind.started(), written);
    }

    EXPECT_EQ(behind.started(), total - total % WriteBehind::kBlock);
    EXPECT_EQ(behind.settled(), behind.started() - WriteBehind::kWindow);
    const std::optional<PageStates> settled = pageStates(file.get(), 0, behind.settled());
    if (!settled)
        GTEST_SKIP() << "this kernel has no cachestat to show the pages' states";
    EXPECT_EQ(settled->dirty, 0u);
    EXPECT_EQ(settled->writeback, 0u);
}

// A descriptor without write-back to control (a pipe) is no error.
TEST(WriteBehind, IgnoresADescriptorWithoutWriteBack)
{
    const media::PipeEnds pipe = media::makePipe();
    ASSERT_TRUE(pipe.write.isValid());
    WriteBehind behind(pipe.write.get(), 0);
    EXPECT_EQ(behind.reached(3 * WriteBehind::kWindow), 0);
}

} // namespace
