#include "recorder/control/report.h"

#include "media/json_writer.h"
#include "media/platform_error.h"
#include "recorder/control/recording_error.h"

#include <cerrno>
#include <new>
#include <unistd.h>

namespace recorder {
namespace {

void writeAll(const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(1, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // the parent closed its end; there is nobody left to tell
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

} // namespace

void writeLine(const std::string& bytes)
{
    writeAll(bytes.data(), bytes.size());
    writeAll("\n", 1);
}

void report(const nlohmann::json& object)
{
    if (auto bytes = media::writeJson(object))
        writeLine(*bytes);
}

std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RecordingError& e) {
        return e.description();
    } catch (const media::PlatformError& e) {
        return e.description();
    } catch (const std::bad_alloc&) {
        return media::PlatformError::posix(ENOMEM).description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace recorder
