#pragma once

#include "media/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace media {

// Writes all `size` bytes to the descriptor, through interruptions and short writes, and on a
// descriptor a parent left non-blocking (a pipe made with O_NONBLOCK) through EAGAIN, waiting
// until it takes more: a packet written in part is never given up half way. Returns 0, or the
// errno of the write that failed (EIO for a write that took nothing).
int writeFully(int descriptor, const void* bytes, std::size_t size);
// The same at `offset` (pwrite), leaving the file offset alone.
int writeFullyAt(int descriptor, const void* bytes, std::size_t size, std::uint64_t offset);

// Opens /dev/null on whichever of standard input, output and error is closed, so that no file
// the program opens later takes its number and is read or written as one of them. Called first
// thing in main.
void openStandardDescriptors();

// Keeps the process's memory in small pages: no transparent huge pages, which x264 asks for
// its pictures. Zeroing a 2 MiB page at every fault, for an encoder that a held slide or a
// paused sender restarts, cost more than the huge pages' fewer TLB misses gave: without them a
// recording of 1920×1080 or 3840×2160 full motion ran 3-5 % faster with half the system time,
// and its peak memory was 6-40 MiB lower. Inherited by any child. Called first thing in main.
void keepMemoryInSmallPages();

// Keeps memory the process frees for its next allocations instead of handing it back to the
// kernel: blocks up to 32 MiB (a 3840×2160 picture of x264's is 25 MB) come from the heap
// rather than a mapping of their own, the heap is not trimmed below 1 GiB, and every thread
// shares one heap. Each restart of x264 (a held slide, a repeat of the held picture, a paused
// sender) frees its pictures and look-ahead and asks for as much again, which the kernel would
// otherwise fault in afresh, zeroed page by page. Called first thing in main, before any
// other thread starts.
void keepFreedMemory();

// Waits until `descriptor` is ready for `events` (poll's POLLIN, POLLOUT), through
// interruptions: what a read or write that answered EAGAIN on a non-blocking descriptor waits
// for before it tries again. Returns at once when poll itself fails.
void awaitReady(int descriptor, short events);

// Reads up to `size` bytes from `offset` (pread), through interruptions and short reads.
// Returns how many it read: fewer only at the end of the file or on an error, whose errno goes
// into `error` (0 otherwise) when it is given.
std::size_t readFullyAt(int descriptor, void* bytes, std::size_t size, std::uint64_t offset, int* error = nullptr);

// Hands a file that is written front to back to the disk while it grows: each block goes to
// the disk as soon as it is complete (sync_file_range), and once the disk is more than a window
// behind, the writer waits for it. The writing then goes at the pace of a slow disk (a USB
// stick, a network share), where a watchdog counting it sees it progress, and the final
// fdatasync finds at most a window left, not every byte of a large file, which could keep it
// silent for longer than a watchdog takes a working disk for a stalled one. A file system that refuses
// the call leaves everything to that fdatasync. Writes behind the high-water mark (a header
// patched at the end) are the fdatasync's. One thread at a time: the file's writer's (the
// video writer's control thread for the header, then its encoder thread; the export's movie
// writer).
class WriteBehind {
public:
    static constexpr std::uint64_t kBlock = std::uint64_t{4} << 20;
    static constexpr std::uint64_t kWindow = 8 * kBlock;

    // For a file whose bytes before `from` are not this one's to hand over.
    WriteBehind(int descriptor, std::uint64_t from) : descriptor_(descriptor), started_(from), settled_(from) {}

    // The file is written up to `end`. Returns 0, or the errno of a write-back that failed:
    // the disk lost bytes, and the final fdatasync will not say so again.
    [[nodiscard]] int reached(std::uint64_t end);

    // Handed to the disk up to here / taken by the disk up to here.
    std::uint64_t started() const { return started_; }
    std::uint64_t settled() const { return settled_; }

private:
    int descriptor_;
    std::uint64_t started_;
    std::uint64_t settled_;
};

// Forces what is written to the working files onto stable storage, on a thread of its own so
// that no writer waits for the disk: a watched file is synced (fdatasync) about a second after
// it was last written, so what was written more than two seconds ago survives a power cut.
// Any thread. Every close of a watched descriptor must be preceded by `forget`.
namespace data_sync {

inline constexpr int kIntervalMs = 1'000;

// Starts watching `descriptor`.
void watch(int descriptor);
// Data was written to `descriptor`. Returns the errno of a sync of it that failed since the
// last call (the write-back of earlier data was lost), or 0.
int wrote(int descriptor);
// Stops watching `descriptor`, once a sync of it in progress has ended; returns the errno of a
// sync that failed and was not reported yet, or 0. A descriptor not watched gives 0.
int forget(int descriptor);

} // namespace data_sync

// A new file without a name in `folder` ("." when empty), open for reading and writing with
// `mode` (less the umask): an O_TMPFILE file, gone with its descriptor unless it is linked.
// Invalid, with errno set, when it cannot be made; unnamedFilesUnsupported(errno) then tells
// whether the file system has no such files, for the caller to fall back to a named one.
UniqueFd openUnnamed(const std::filesystem::path& folder, int mode);
bool unnamedFilesUnsupported(int error);

// A new file in the folder of `path`, open for reading and writing, created with `mode` (less
// the umask), that has no name until it is published: if the program dies first, nothing of it
// is left in the folder (an O_TMPFILE file). On a file system without unnamed files it is
// created with O_EXCL under a hidden name instead, "." and the name of `path` and a random
// suffix, which `discard` removes; the file holds an exclusive flock for as long as it is open.
struct CreatedFile {
    UniqueFd descriptor;
    std::filesystem::path hiddenName; // empty for an unnamed file
};
// Fails with the POSIX error of the creation, naming `path`.
CreatedFile createBeside(const std::filesystem::path& path, int mode);
// Gives the file the name `to` (in the folder it was created for), never replacing an entry
// there. The descriptor stays open. Fails with the POSIX error naming `to`.
void publishNoReplace(CreatedFile& file, const std::filesystem::path& to);
// The same, replacing whatever is at `to` in one step.
void publishReplacing(CreatedFile& file, const std::filesystem::path& to);
// Closes a file that was not published and removes its hidden name, if it has one.
void discard(CreatedFile& file);
// Removes the hidden files that createBeside(`path`) made and a killed process left behind:
// entries beside `path` named as createBeside names them that no open file holds (a created
// file keeps a lock on itself while it is open, so a file another process is still writing
// stays). Returns how many it removed; a folder that cannot be read removes nothing.
int removeAbandonedBeside(const std::filesystem::path& path);

// Renames `from` to `to` without ever replacing an entry at `to`. Where the file system has no
// such rename (NFS, SMB and FUSE file systems refuse the flag), a hard link to `to`, which
// fails on an entry there too, and the removal of `from`. Fails with the POSIX error naming
// `to`.
void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace media
