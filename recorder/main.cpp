#include "media/diagnostics.h"
#include "media/posix_io.h"
#include "recorder/control/interruptions.h"
#include "recorder/control/run_recorder.h"
#include "recorder/control/usage.h"

#include <csignal>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    // A parent that started us with a standard descriptor closed: the first file opened would
    // take its number (our input read from a signal descriptor, a camera from our output).
    media::openStandardDescriptors();
    media::keepMemoryInSmallPages();
    media::keepFreedMemory();
    // Standard error is not ours to write: FFmpeg and x264 stay silent, or write into the
    // diagnostic log when one is asked for.
    media::routeLibraryLogs();
    // A parent that closed our output must not kill a recording with SIGPIPE; the write fails
    // and the recording ends on its own terms. A file-size limit is a write error like any other.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    std::vector<std::string> arguments(argv, argv + argc);
    const bool otherMode = arguments.size() == 4 && (arguments[1] == "--devices" || arguments[1] == "--recover");
    if (auto status = recorder::answerAtTheCommandLine(arguments, !otherMode))
        return *status;
    // A recording finishes its movie on a termination signal or when its parent dies; the
    // watch must be set up before any other thread starts.
    if (!otherMode)
        recorder::watchInterruptions();
    // The control thread runs the recording and ends the process; the main thread only parks.
    std::thread(recorder::runRecorder, std::move(arguments)).detach();
    for (;;)
        ::pause();
}
