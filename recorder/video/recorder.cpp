#include "recorder/video/recorder.h"

#include "media/diagnostics.h"
#include "media/platform_error.h"
#include "recorder/audio/microphone.h"
#include "recorder/audio/wave_file.h"
#include "recorder/control/recording_error.h"
#include "recorder/video/camera.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <sys/stat.h>

namespace recorder {
namespace {

constexpr std::int64_t kMaximumPixels = 8'294'400; // 3840 × 2160, either way round

// The keys a configuration may have; others are ignored (and named in the diagnostic log).
constexpr const char* kKeys[] = {"width",      "height",           "fps",    "output",       "presentationAudio",
                                 "microphone", "microphoneDevice", "camera", "cameraDevice", "language"};

// A JSON number with a whole value (1920 and 1920.0, not 1920.5, true or "1920").
std::optional<std::int64_t> wholeNumber(const nlohmann::json& configuration, const char* key)
{
    auto it = configuration.find(key);
    if (it == configuration.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_number_unsigned()) // above the signed range: larger than any bound
        return std::numeric_limits<std::int64_t>::max();
    if (it->is_number_float()) {
        double value = it->get<double>();
        if (!std::isfinite(value) || std::floor(value) != value)
            return std::nullopt;
        return static_cast<std::int64_t>(std::clamp(value, -1e18, 1e18));
    }
    return std::nullopt;
}

bool enabled(const nlohmann::json& configuration, const char* key)
{
    auto it = configuration.find(key);
    return it != configuration.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> text(const nlohmann::json& configuration, const char* key)
{
    auto it = configuration.find(key);
    if (it == configuration.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The report says only "Invalid recording configuration"; the diagnostic log says why.
RecordingError invalid(const std::string& why)
{
    media::diagnose("configuration: " + why);
    return fail("Invalid recording configuration");
}

// What a configuration asks for, once checked.
struct Request {
    std::int64_t width;
    std::int64_t height;
    std::int64_t fps;
    std::string output;
    std::string language;
};

// Unknown keys and flags that are not booleans are named in the diagnostic log.
void diagnoseIgnored(const nlohmann::json& configuration)
{
    for (const auto& [key, value] : configuration.items())
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
            media::diagnose("configuration: unknown key \"" + key + "\" ignored");
    for (const char* flag : {"presentationAudio", "microphone", "camera"})
        if (configuration.contains(flag) && !configuration[flag].is_boolean())
            media::diagnose(std::string("configuration: \"") + flag + "\" is not true or false: taken as false");
}

// The language of the narration and the presentation audio, as the movie tags their tracks:
// an ISO 639-2 code, "und" (undetermined) when not given.
std::string language(const nlohmann::json& configuration)
{
    if (!configuration.contains("language"))
        return "und";
    auto given = text(configuration, "language");
    if (!given || given->size() != 3
        || !std::all_of(given->begin(), given->end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        throw invalid("\"language\" must be an ISO 639-2 code of three lower-case letters");
    return *given;
}

Request readRequest(const nlohmann::json& configuration)
{
    diagnoseIgnored(configuration);
    auto width = wholeNumber(configuration, "width");
    auto height = wholeNumber(configuration, "height");
    auto fps = wholeNumber(configuration, "fps");
    auto output = text(configuration, "output");
    if (!width || !height || !fps)
        throw invalid("\"width\", \"height\" and \"fps\" must be whole numbers");
    if (!output)
        throw invalid("\"output\" must be a text");
    // An empty path or one with a NUL byte names no file the movie could be written to.
    if (output->empty() || output->find('\0') != std::string::npos)
        throw invalid("\"output\" must name a file, without NUL characters");
    if (*width < 16 || *height < 16 || *width > 3840 || *height > 3840 || *width % 2 != 0 || *height % 2 != 0
        || *width * *height > kMaximumPixels)
        throw invalid("width " + std::to_string(*width) + " and height " + std::to_string(*height)
                      + " must be even, 16 to 3840, and at most 3840 x 2160 pixels together");
    if (*fps < 1 || *fps > 60)
        throw invalid("fps " + std::to_string(*fps) + " must be 1 to 60");
    return {*width, *height, *fps, *output, language(configuration)};
}

} // namespace

bool entryExists(const std::filesystem::path& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0)
        return true;
    // A path too long, or one that goes through a file, is reported as what it is.
    if (errno != ENOENT)
        throw media::PlatformError::posix(errno, path.string());
    return false;
}

media::VideoSettings videoSettings(std::int64_t width, std::int64_t height, std::int64_t fps)
{
    return {
        .width = width,
        .height = height,
        .fps = fps,
        .averageBitRate = std::clamp<std::int64_t>(width * height * 8, 2'000'000, 24'000'000),
        .maxKeyFrameInterval = 2 * fps,
    };
}

std::unique_ptr<Recorder> Recorder::create(const nlohmann::json& configuration)
{
    const Request request = readRequest(configuration);
    std::unique_ptr<Recorder> recorder(new Recorder);
    recorder->language_ = request.language;
    recorder->width_ = request.width;
    recorder->height_ = request.height;
    recorder->fps_ = request.fps;
    recorder->destination_ = request.output;
    if (entryExists(recorder->destination_))
        throw fail("Recording output already exists");
    // The working files go beside the output under fixed names: an output of one of them would
    // record the whole talk and then find its own working file where the movie goes.
    const std::filesystem::path name = recorder->destination_.filename();
    if (name == kVideoFile || name == kPresentationFile || name == kNarrationFile)
        throw fail("Invalid recording configuration");
    std::filesystem::path folder = recorder->destination_.parent_path();
    recorder->videoURL_ = folder / kVideoFile;

    recorder->writer_ = media::makeVideoWriter(recorder->videoURL_);
    media::VideoSettings settings = videoSettings(request.width, request.height, request.fps);
    settings.language = request.language;
    if (!recorder->writer_->canAddInput(settings))
        throw fail("H.264 encoding is unavailable");
    recorder->writer_->addInput(settings);
    if (!recorder->writer_->startWriting())
        throw fail(recorder->writer_->error().value_or("Cannot start video encoder"));
    recorder->context_ = media::makeRenderContext(static_cast<int>(request.width), static_cast<int>(request.height));

    // The WAV files this recording does not write: a recovery takes whatever is there, so an
    // earlier recording's audio must not be (a leftover without audio goes, other audio refuses
    // the folder, as it refuses a recording that writes that file).
    const bool presentationAudio = enabled(configuration, "presentationAudio");
    const bool microphone = enabled(configuration, "microphone");
    if (!presentationAudio)
        WaveFile::clearLeftover(folder / kPresentationFile);
    if (!microphone)
        WaveFile::clearLeftover(folder / kNarrationFile);
    if (presentationAudio)
        recorder->wave_ = std::make_unique<WaveFile>(folder / kPresentationFile);
    if (microphone)
        recorder->microphone_ = Microphone::create(folder / kNarrationFile, text(configuration, "microphoneDevice"));
    std::vector<std::filesystem::path> audio;
    if (recorder->wave_)
        audio.push_back(recorder->wave_->url());
    if (recorder->microphone_)
        audio.push_back(recorder->microphone_->url());
    recorder->precoder_ = media::makeAudioPrecoder(audio);
    if (enabled(configuration, "camera")) {
        auto camera = std::make_unique<Camera>();
        camera->start(text(configuration, "cameraDevice"));
        recorder->camera_ = std::move(camera);
    }
    return recorder;
}

Recorder::~Recorder()
{
    if (microphone_)
        microphone_->cancel();
    if (camera_)
        camera_->stop();
    // A cancel discards the video, a failed writer's too, unless keepForRecovery kept it.
    if (writer_ && !kept_
        && (writer_->status() == media::WriterStatus::writing || writer_->status() == media::WriterStatus::failed))
        writer_->cancelWriting();
}

void Recorder::pause()
{
    owner_.assertOnOwnerThread("Recorder");
    paused_ = true;
    narrationAnchored_ = false;
    if (microphone_)
        microphone_->pause();
}

void Recorder::resume()
{
    owner_.assertOnOwnerThread("Recorder");
    if (frames_ > 0 && microphone_)
        microphone_->record();
    paused_ = false;
}

} // namespace recorder
