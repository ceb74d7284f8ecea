#pragma once

// What the fuzz targets share: a scratch folder of the process's own for whatever a target
// writes, standard input made of the input's bytes, standard output discarded, and a cap on
// the size of any file written, so that a timestamp hours ahead cannot fill the disk with
// silence (a write past the cap fails as on a full disk).

#include "media/unique_fd.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fuzz {

inline constexpr rlim_t kLargestFile = 8 << 20;

// The process's scratch folder, under $TMPDIR or /tmp; removed when the fuzzer exits.
inline const std::filesystem::path& scratch()
{
    // Never destroyed: the removal at exit still needs it after static destructors have run.
    static const std::filesystem::path* folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pellori-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        auto* made = new std::filesystem::path(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch(), ignored);
        });
        return made;
    }();
    return *folder;
}

// Called first for every input that writes files: empties the scratch folder, so that every
// input starts from the same state, and ignores SIGXFSZ again (libFuzzer sets its own handler
// after LLVMFuzzerInitialize; the programs ignore it, and a write past the cap then fails).
inline void beginInput()
{
    std::signal(SIGXFSZ, SIG_IGN);
    for (const auto& entry : std::filesystem::directory_iterator(scratch()))
        std::filesystem::remove_all(entry.path());
}

// Standard output to /dev/null (the programs report there), SIGPIPE and SIGXFSZ ignored as
// the programs ignore them, and the file size cap (kLargestFile unless the target has its
// own). Called once, from LLVMFuzzerInitialize.
inline void setUpProcess(rlim_t largestFile = kLargestFile)
{
    const media::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null.isValid() || ::dup2(null.get(), STDOUT_FILENO) < 0)
        std::abort();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{largestFile, largestFile};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        std::abort();
    scratch();
}

// Descriptor 0 reads `bytes` for as long as the object lives (a memory file), then /dev/null:
// nothing stays open from one input to the next.
class StandardInput {
public:
    explicit StandardInput(std::span<const std::uint8_t> bytes)
    {
        const media::UniqueFd memory(::memfd_create("pellori-fuzz-input", MFD_CLOEXEC));
        if (!memory.isValid())
            std::abort();
        std::size_t written = 0;
        while (written < bytes.size()) {
            ssize_t n = ::write(memory.get(), bytes.data() + written, bytes.size() - written);
            if (n <= 0)
                std::abort();
            written += static_cast<std::size_t>(n);
        }
        if (::lseek(memory.get(), 0, SEEK_SET) != 0 || ::dup2(memory.get(), STDIN_FILENO) < 0)
            std::abort();
    }
    ~StandardInput()
    {
        const media::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null.isValid() || ::dup2(null.get(), STDIN_FILENO) < 0)
            std::abort();
    }
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;
};

} // namespace fuzz
