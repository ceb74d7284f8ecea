#include "recorder/control/report.h"

#include "media/json_writer.h"
#include "media/platform_error.h"
#include "media/posix_io.h"
#include "recorder/control/interruptions.h"
#include "recorder/control/recording_error.h"

#include <cerrno>
#include <new>
#include <unistd.h>

namespace recorder {

void writeLine(const std::string& bytes)
{
    // A line that standard output does not take once the recorder was told to stop is dropped;
    // a failed write means the parent closed its end. Either way there is nobody left to tell.
    if (!awaitOutput())
        return;
    const std::string line = bytes + "\n";
    media::writeFully(1, line.data(), line.size());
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
