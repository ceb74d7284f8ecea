#include "media/posix_io.h"

#include "media/mutex.h"
#include "media/platform_error.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace media {

void openStandardDescriptors()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
        if (::fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
            // Takes the lowest free number: this one, the lower ones being open.
            UniqueFd opened(::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY));
            if (opened.get() == descriptor)
                (void)opened.release(); // open for the rest of the process
        }
}

void keepMemoryInSmallPages() { ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); }

void keepFreedMemory()
{
    // glibc's largest threshold for blocks of their own (M_MMAP_THRESHOLD) on 64 bits.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // One heap for every thread: each restart starts x264's threads afresh, and threads that
    // took another arena each time left freed blocks in one heap while they grew another.
    ::mallopt(M_ARENA_MAX, 1);
}

void awaitReady(int descriptor, short events)
{
    pollfd wanted{descriptor, events, 0};
    while (::poll(&wanted, 1, -1) < 0 && errno == EINTR) {
    }
}

std::size_t readFullyAt(int descriptor, void* bytes, std::size_t size, std::uint64_t offset, int* error)
{
    auto* into = static_cast<std::uint8_t*>(bytes);
    std::size_t held = 0;
    int failure = 0;
    while (held < size) {
        const ssize_t got = ::pread(descriptor, into + held, size - held, static_cast<off_t>(offset + held));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failure = errno;
        if (got <= 0)
            break;
        held += static_cast<std::size_t>(got);
    }
    if (error)
        *error = failure;
    return held;
}

namespace {

// Writes all `size` bytes to `descriptor` with `write(next, left, done)`, one system call each
// time, through interruptions, short writes and EAGAIN: 0, or the errno of the call that failed.
template <class Write>
int writeAll(int descriptor, const void* bytes, std::size_t size, Write write)
{
    const auto* next = static_cast<const std::uint8_t*>(bytes);
    std::uint64_t done = 0;
    while (size > 0) {
        const ssize_t wrote = write(next, size, done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                awaitReady(descriptor, POLLOUT);
                continue;
            }
            return errno;
        }
        if (wrote == 0)
            return EIO;
        next += wrote;
        done += static_cast<std::uint64_t>(wrote);
        size -= static_cast<std::size_t>(wrote);
    }
    return 0;
}

} // namespace

int writeFully(int descriptor, const void* bytes, std::size_t size)
{
    return writeAll(descriptor, bytes, size, [&](const std::uint8_t* next, std::size_t left, std::uint64_t) {
        return ::write(descriptor, next, left);
    });
}

int writeFullyAt(int descriptor, const void* bytes, std::size_t size, std::uint64_t offset)
{
    return writeAll(descriptor, bytes, size, [&](const std::uint8_t* next, std::size_t left, std::uint64_t done) {
        return ::pwrite(descriptor, next, left, static_cast<off_t>(offset + done));
    });
}

namespace {

// sync_file_range over [from, to): 0, or its errno; 0 also for a file that has no write-back
// to control (a pipe, a file system without it).
int syncRange(int descriptor, std::uint64_t from, std::uint64_t to, unsigned flags)
{
    while (::sync_file_range(descriptor, static_cast<off_t>(from), static_cast<off_t>(to - from), flags) != 0) {
        if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP)
            return 0;
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

} // namespace

int WriteBehind::reached(std::uint64_t end)
{
    if (end < started_ + kBlock)
        return 0;
    const std::uint64_t blockEnd = end - end % kBlock;
    if (int error = syncRange(descriptor_, started_, blockEnd, SYNC_FILE_RANGE_WRITE))
        return error;
    started_ = blockEnd;
    if (started_ - settled_ <= kWindow)
        return 0;
    const std::uint64_t settle = started_ - kWindow;
    if (int error = syncRange(descriptor_, settled_, settle,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
        return error;
    settled_ = settle;
    return 0;
}

namespace data_sync {
namespace {

// The watched descriptors and the thread that syncs them. Made once and never destroyed: the
// process ends with exit() while the thread may be waiting.
class Syncer {
public:
    static Syncer& instance()
    {
        static Syncer* syncer = new Syncer;
        return *syncer;
    }

    void watch(int descriptor) EXCLUDES(mutex_)
    {
        MutexLock lock(mutex_);
        files_[descriptor] = File{};
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
    }

    int wrote(int descriptor) EXCLUDES(mutex_)
    {
        MutexLock lock(mutex_);
        auto it = files_.find(descriptor);
        if (it == files_.end())
            return 0;
        if (!it->second.dirty) {
            it->second.dirty = true;
            changed_.notify_all();
        }
        return std::exchange(it->second.error, 0);
    }

    int forget(int descriptor) EXCLUDES(mutex_)
    {
        UniqueMutexLock lock(mutex_);
        auto it = files_.find(descriptor);
        if (it == files_.end())
            return 0;
        changed_.wait(lock, [&]() REQUIRES(mutex_) { return !it->second.syncing; });
        const int error = it->second.error;
        files_.erase(it);
        return error;
    }

private:
    struct File {
        bool dirty = false;
        bool syncing = false;
        int error = 0;
    };

    // A file written at time t is synced by t + kIntervalMs plus the time a sync takes.
    void run() EXCLUDES(mutex_)
    {
        UniqueMutexLock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&]() REQUIRES(mutex_) { return anyDirty(); });
            changed_.wait_for(lock, std::chrono::milliseconds(kIntervalMs));
            for (auto it = files_.begin(); it != files_.end(); ++it) {
                if (!it->second.dirty)
                    continue;
                const int descriptor = it->first;
                it->second.dirty = false;
                it->second.syncing = true;
                lock.unlock();
                const int result = ::fdatasync(descriptor) == 0 ? 0 : errno;
                lock.lock();
                // forget() waits while syncing, so the entry is still there.
                File& file = files_.at(descriptor);
                file.syncing = false;
                if (result != 0 && result != EINVAL && result != EROFS)
                    file.error = result;
                changed_.notify_all();
                it = files_.find(descriptor);
            }
        }
    }

    bool anyDirty() const REQUIRES(mutex_)
    {
        for (const auto& [descriptor, file] : files_)
            if (file.dirty)
                return true;
        return false;
    }

    Mutex mutex_;
    ConditionVariable changed_;
    std::map<int, File> files_ GUARDED_BY(mutex_);
    bool started_ GUARDED_BY(mutex_) = false;
};

} // namespace

void watch(int descriptor) { Syncer::instance().watch(descriptor); }
int wrote(int descriptor) { return Syncer::instance().wrote(descriptor); }
int forget(int descriptor) { return Syncer::instance().forget(descriptor); }

} // namespace data_sync

namespace {

constexpr char kHiddenSuffixLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kHiddenSuffixLength = 8;

// A name beside `path` that is not taken yet, hidden: "." and the name of `path`, a dot and
// eight random letters and digits.
std::filesystem::path hiddenNameBeside(const std::filesystem::path& path)
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[kHiddenSuffixLength];
    std::uint64_t bits = random();
    constexpr std::uint64_t letters = sizeof kHiddenSuffixLetters - 1;
    for (char& c : suffix) {
        c = kHiddenSuffixLetters[bits % letters];
        bits /= letters;
    }
    return path.parent_path() / ("." + path.filename().string() + "." + std::string(suffix, sizeof suffix));
}

// Whether `name` is one that hiddenNameBeside gives a file named `shownName`.
bool isHiddenNameOf(const std::string& name, const std::string& shownName)
{
    const std::string prefix = "." + shownName + ".";
    if (name.size() != prefix.size() + kHiddenSuffixLength || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return name.find_first_not_of(kHiddenSuffixLetters, prefix.size()) == std::string::npos;
}

// Where the kernel shows an open descriptor as a link to its file; linkat follows it to give
// an unnamed file a name.
std::string descriptorLink(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// Links the unnamed `file` as `to`; false with errno set when that fails.
bool linkUnnamed(const CreatedFile& file, const std::filesystem::path& to)
{
    return ::linkat(AT_FDCWD, descriptorLink(file.descriptor.get()).c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

} // namespace

UniqueFd openUnnamed(const std::filesystem::path& folder, int mode)
{
    const std::filesystem::path in = folder.empty() ? std::filesystem::path(".") : folder;
    return UniqueFd(::open(in.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, mode));
}

bool unnamedFilesUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

CreatedFile createBeside(const std::filesystem::path& path, int mode)
{
    CreatedFile file;
    file.descriptor = openUnnamed(path.parent_path(), mode);
    // Publishing goes through /proc; without it (or without unnamed files here) a hidden name.
    if (file.descriptor.isValid() && ::access(descriptorLink(file.descriptor.get()).c_str(), F_OK) == 0) {
        // It may get a hidden name for a moment (publishReplacing): locked as a hidden file is.
        ::flock(file.descriptor.get(), LOCK_EX | LOCK_NB);
        return file;
    }
    const int unnamedError = file.descriptor.isValid() ? 0 : errno;
    file.descriptor.reset();
    if (unnamedError != 0 && !unnamedFilesUnsupported(unnamedError))
        throw PlatformError::posix(unnamedError, path.string());
    for (int attempt = 0;; ++attempt) {
        file.hiddenName = hiddenNameBeside(path);
        file.descriptor.reset(::open(file.hiddenName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (file.descriptor.isValid()) {
            // Tells removeAbandonedBeside that the file is in use. A file system without
            // flock leaves it unlocked, and the sweep, which cannot lock it either, leaves it.
            ::flock(file.descriptor.get(), LOCK_EX | LOCK_NB);
            return file;
        }
        if (errno != EEXIST || attempt == 100)
            throw PlatformError::posix(errno, path.string());
    }
}

void publishNoReplace(CreatedFile& file, const std::filesystem::path& to)
{
    if (!file.hiddenName.empty()) {
        renameNoReplace(file.hiddenName, to);
        file.hiddenName.clear();
    } else if (!linkUnnamed(file, to)) {
        throw PlatformError::posix(errno, to.string());
    }
}

void publishReplacing(CreatedFile& file, const std::filesystem::path& to)
{
    if (file.hiddenName.empty()) {
        // A link cannot replace an entry: the file gets a hidden name for as long as it takes
        // to rename it over `to`.
        for (int attempt = 0;; ++attempt) {
            std::filesystem::path hidden = hiddenNameBeside(to);
            if (linkUnnamed(file, hidden)) {
                file.hiddenName = std::move(hidden);
                break;
            }
            if (errno != EEXIST || attempt == 100)
                throw PlatformError::posix(errno, to.string());
        }
    }
    if (::rename(file.hiddenName.c_str(), to.c_str()) != 0) {
        const int error = errno;
        discard(file);
        throw PlatformError::posix(error, to.string());
    }
    file.hiddenName.clear();
}

void discard(CreatedFile& file)
{
    file.descriptor.reset();
    if (!file.hiddenName.empty())
        ::unlink(file.hiddenName.c_str());
    file.hiddenName.clear();
}

int removeAbandonedBeside(const std::filesystem::path& path)
{
    const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const std::string shownName = path.filename().string();
    std::vector<std::filesystem::path> candidates;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (isHiddenNameOf(entry->path().filename().string(), shownName))
            candidates.push_back(entry->path());
    int removed = 0;
    for (const auto& candidate : candidates) {
        const UniqueFd file(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!file.isValid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            ::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::unlink(candidate.c_str()) == 0)
            ++removed;
    }
    return removed;
}

void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        throw PlatformError::posix(errno, to.string());
    if (::link(from.c_str(), to.c_str()) != 0)
        throw PlatformError::posix(errno, to.string());
    // The file is where it goes; a first name that stays is only a second name of it.
    ::unlink(from.c_str());
}

} // namespace media
