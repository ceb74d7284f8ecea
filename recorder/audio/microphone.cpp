#include "recorder/audio/microphone.h"

#include "recorder/audio/wave_file.h"
#include "recorder/control/recording_error.h"

namespace recorder {

std::unique_ptr<Microphone> Microphone::create(const std::filesystem::path&, const std::optional<std::string>&)
{
    throw fail("Microphone capture is unavailable");
}

Microphone::~Microphone() { cancel(); }

void Microphone::record() {}
void Microphone::pause() {}
void Microphone::stop() {}
void Microphone::cancel() {}
const std::filesystem::path& Microphone::url() const { return wave_->url(); }

} // namespace recorder
