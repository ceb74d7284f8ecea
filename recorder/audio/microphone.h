#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace recorder {

class WaveFile;

// Narration from a microphone into "microphone.wav".
// Microphone capture is not built yet: creation fails with "Microphone capture is
// unavailable". The operations are the ones the recorder drives, so that the recorder's
// paths for a microphone stand where they belong.
class Microphone {
public:
    static std::unique_ptr<Microphone> create(const std::filesystem::path& location,
                                              const std::optional<std::string>& device);
    ~Microphone();

    void record();
    void pause();
    void stop();
    void cancel();
    const std::filesystem::path& url() const;

private:
    Microphone() = default;
    std::unique_ptr<WaveFile> wave_;
};

} // namespace recorder
