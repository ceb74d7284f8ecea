#pragma once

#include "media/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace media {

// Writes all `size` bytes to the descriptor, through interruptions and short writes. Returns
// 0, or the errno of the write that failed (EIO for a write that took nothing).
int writeFully(int descriptor, const void* bytes, std::size_t size);
// The same at `offset` (pwrite), leaving the file offset alone.
int writeFullyAt(int descriptor, const void* bytes, std::size_t size, std::uint64_t offset);

// Reads up to `size` bytes from `offset` (pread), through interruptions and short reads.
// Returns how many it read: fewer only at the end of the file or on an error, whose errno goes
// into `error` (0 otherwise) when it is given.
std::size_t readFullyAt(int descriptor, void* bytes, std::size_t size, std::uint64_t offset, int* error = nullptr);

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
// suffix, which `discard` removes.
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

// Renames `from` to `to` without ever replacing an entry at `to`. Fails with the POSIX error
// naming `to`.
void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace media
