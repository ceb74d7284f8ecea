#include "media/diagnostics.h"

#include "media/posix_io.h"
#include "media/unique_fd.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace media {
namespace {

struct Log {
    std::mutex mutex; // one line written at a time, so that lines of two threads never mix
    UniqueFd descriptor; // invalid: off; set once, before any thread can see the log
};

Log& log()
{
    static Log* opened = [] {
        auto* log = new Log; // lives as long as the process: threads may log while it exits
        if (const char* path = std::getenv("PELLORI_LOG"); path && *path)
            log->descriptor.reset(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        return log;
    }();
    return *opened;
}

std::string now()
{
    const auto time = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

} // namespace

bool diagnosing() { return log().descriptor.isValid(); }

void diagnose(const std::string& line)
{
    Log& target = log();
    if (!target.descriptor.isValid())
        return;
    const std::string text = now() + " [" + std::to_string(::getpid()) + "] " + line + "\n";
    std::lock_guard lock(target.mutex);
    writeFully(target.descriptor.get(), text.data(), text.size());
}

} // namespace media
