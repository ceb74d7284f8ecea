#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

namespace recorder {

// One WAV file of 16-bit stereo PCM at 48,000 Hz, built from timestamped audio blocks.
// Not locked: the presentation writer lives on the control thread, the microphone's writer
// on the microphone's serial queue.
class WaveFile {
public:
    // Creates the file with a zeroed 44-byte header area, replacing any file of that name.
    // Fails with "Cannot create recording audio", or with the open or seek error.
    explicit WaveFile(std::filesystem::path url);

    WaveFile(const WaveFile&) = delete;
    WaveFile& operator=(const WaveFile&) = delete;
    WaveFile(WaveFile&&) noexcept = default;
    WaveFile& operator=(WaveFile&&) noexcept = default;
    ~WaveFile() = default;

    // Places the audio block at the position its timestamp (microseconds) names: a gap is
    // filled with silence, the part overlapping audio already written is dropped.
    void append(std::span<const std::uint8_t> block, std::uint64_t timestamp);

    // Writes the real header and closes the file. Fails with "Audio file limit reached"
    // (the file stays open and unchanged) or with the seek, write or close error.
    void finish();

    // The microphone's `cancel` closes the file without finishing it; close errors are of
    // no interest there, the header area simply stays zero.
    void closeHandle() noexcept;

    const std::filesystem::path& url() const { return url_; }
    std::uint64_t samples() const { return samples_; }

private:
    // Owns one POSIX file descriptor; closes it when it goes.
    class Handle {
    public:
        Handle() = default;
        explicit Handle(int descriptor) : descriptor_(descriptor) {}
        Handle(Handle&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
        Handle& operator=(Handle&& other) noexcept
        {
            if (this != &other) {
                close();
                descriptor_ = std::exchange(other.descriptor_, -1);
            }
            return *this;
        }
        ~Handle() { close(); }

        int get() const { return descriptor_; }
        // Releases the descriptor; returns 0 or the errno of close.
        int close() noexcept;

    private:
        int descriptor_ = -1;
    };

    // A finish at the 32-bit limit needs `samples` above a billion; the tests set it through
    // this friend instead of writing four gigabytes.
    friend struct WaveFileTestAccess;

    Handle handle_;
    std::filesystem::path url_;
    std::uint64_t samples_ = 0;
};

} // namespace recorder
