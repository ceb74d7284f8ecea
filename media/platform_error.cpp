/*
 * Builds the one-line description once, at construction, so what() only hands out a stored string;
 * the factories here differ in domain label and reason source.
 */
#include "media/platform_error.h"

#include <cstring>

namespace media {

PlatformError::PlatformError(std::string domain, long code, std::string reason, std::string subject)
    : domain_(std::move(domain)), code_(code), reason_(std::move(reason))
{
    // Reads the members because the parameters domain and reason have already been moved from.
    description_ = domain_ + " error " + std::to_string(code_) + " (" + reason_ + ")";
    if (!subject.empty())
        description_ += ": " + subject;
}

PlatformError PlatformError::posix(int error, const std::string& subject)
{
    // strerror's text is copied into a std::string here, so later strerror calls cannot alter it.
    return PlatformError("POSIX", error, std::strerror(error), subject);
}

PlatformError PlatformError::v4l2(long code, std::string reason, const std::string& subject)
{
    return PlatformError("V4L2", code, std::move(reason), subject);
}

PlatformError PlatformError::json(long code, std::string reason)
{
    // No subject is passed, so the description ends at the closing parenthesis.
    return PlatformError("JSON", code, std::move(reason));
}

PlatformError PlatformError::fake(long code, std::string reason, const std::string& subject)
{
    return PlatformError("Fake", code, std::move(reason), subject);
}

} // namespace media
