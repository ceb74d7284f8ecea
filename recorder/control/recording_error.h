#pragma once

#include <exception>
#include <string>

namespace recorder {

// The recorder's one error type: a single case, `message`, carrying an English sentence.
// Platform errors (media::PlatformError) travel beside it unchanged.
class RecordingError : public std::exception {
public:
    explicit RecordingError(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // The generic description of a one-value case: message("…") with the text escaped.
    std::string description() const;

private:
    std::string message_;
};

// Makes the `message` error carrying `text`; every part of the recorder raises its errors so.
inline RecordingError fail(std::string text) { return RecordingError(std::move(text)); }

} // namespace recorder
