/*
 * Pins down the ownership rules of media::UniqueFd on real pipe descriptors. The raw numbers are
 * noted before ownership moves on, because isOpen asks the kernel about a number and not the
 * wrapper about its state.
 */
#include "media/unique_fd.h"
#include "support/pipe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>

namespace {

using media::UniqueFd;

// F_GETFD changes nothing and fails on a closed descriptor, which makes it a plain probe.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsWhenItGoesOrTakesAnother)
{
    testing_support::Pipe pipe;
    const int read = pipe.read.get(), write = pipe.write.get();
    {
        UniqueFd owner(pipe.read.release());
        owner.reset(pipe.write.release());
        EXPECT_FALSE(isOpen(read));
        EXPECT_TRUE(isOpen(write));
    }
    EXPECT_FALSE(isOpen(write));
}

TEST(UniqueFd, MoveLeavesTheSourceOwningNothing)
{
    testing_support::Pipe pipe;
    const int fd = pipe.read.get();
    UniqueFd moved(std::move(pipe.read));
    EXPECT_FALSE(pipe.read.isValid());
    EXPECT_EQ(moved.get(), fd);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), fd);
    EXPECT_EQ(moved.get(), -1);
    EXPECT_TRUE(isOpen(fd));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen)
{
    testing_support::Pipe pipe;
    const int fd = pipe.read.release();
    EXPECT_FALSE(pipe.read.isValid());
    EXPECT_TRUE(isOpen(fd));
    // Takes the descriptor back so that it is closed at the end; after release() nobody else
    // would.
    UniqueFd again(fd);
}

TEST(UniqueFd, CloseReportsTheErrorOfClose)
{
    testing_support::Pipe pipe;
    EXPECT_EQ(pipe.write.close(), 0);
    EXPECT_FALSE(pipe.write.isValid());
    EXPECT_EQ(pipe.write.close(), 0) << "owning nothing, there is nothing to close";

    // A descriptor closed behind the owner's back: close says so, and the owner lets go.
    const int fd = pipe.read.get();
    // No descriptor is opened between the two closes, so the number is still free when the owner
    // closes it.
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(pipe.read.close(), EBADF);
    EXPECT_EQ(pipe.read.get(), -1);
}

} // namespace
