#include "recorder/control/report.h"

#include "media/json_writer.h"
#include "media/platform_error.h"
#include "media/posix_io.h"
#include "recorder/control/recording_error.h"

#include <cerrno>
#include <new>
#include <unistd.h>

namespace recorder {

void writeLine(const std::string& bytes)
{
    // A failed write means the parent closed its end: there is nobody left to tell.
    media::writeFully(1, bytes.data(), bytes.size());
    media::writeFully(1, "\n", 1);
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
