#pragma once

#include <exception>
#include <string>

namespace media {

// A failure of the platform layer (files, FFmpeg, the kernel, the sound server, the JSON
// parser). Its description names the domain, the code and the reason, for example
// "POSIX error 17 (File exists): /talk/video.mp4"; it travels unchanged to the report.
class PlatformError : public std::exception {
public:
    PlatformError(std::string domain, long code, std::string reason, std::string subject = {});

    // errno-style failure of a system call on `subject` (a path, a device).
    static PlatformError posix(int error, const std::string& subject = {});
    // A negative AVERROR code of FFmpeg's libraries, with FFmpeg's text for it.
    static PlatformError ffmpeg(int error, const std::string& subject = {});
    // The same code for what the FFmpeg back end itself refuses (a frame out of order), with
    // its own reason instead of FFmpeg's text.
    static PlatformError ffmpeg(int error, std::string reason, const std::string& subject);
    // A PA_ERR_* code of PulseAudio, with the library's text for it.
    static PlatformError pulseAudio(int error, const std::string& subject = {});
    // A camera the V4L2 back end cannot use; `code` is what the camera answered (a pixel
    // format), or 0.
    static PlatformError v4l2(long code, std::string reason, const std::string& subject = {});
    // Text that is not the JSON it should be: the parser's error id and message.
    static PlatformError json(long code, std::string reason);
    // A failure scripted in, or a scenario refused by, the fake capture platform.
    static PlatformError fake(long code, std::string reason, const std::string& subject = {});

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const std::string& reason() const { return reason_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string domain_;
    long code_;
    std::string reason_;
    std::string description_;
};

} // namespace media
