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

// A new file beside `path` (same folder) whose name starts with "." and the name of `path`,
// created with O_EXCL and `mode` (less the umask), open for reading and writing.
struct CreatedFile {
    UniqueFd descriptor;
    std::filesystem::path path;
};
// Fails with the POSIX error of the creation, naming `path`.
CreatedFile createBeside(const std::filesystem::path& path, int mode);

// Renames `from` to `to` without ever replacing an entry at `to`. Fails with the POSIX error
// naming `to`.
void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace media
