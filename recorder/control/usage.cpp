/*
 * Answers command lines that can be settled by printing text: help, version, and a recording
 * started by hand from a terminal. A number comes back once something was printed; nullopt means
 * nothing was printed and the arguments are still to be handled.
 */
#include "recorder/control/usage.h"

#include "media/about.h"

#include <unistd.h>

namespace recorder {
namespace {

// Printed exactly as laid out here, line breaks and indentation included. The configuration limit
// and packet numbers repeat kMaximumConfiguration and PacketType, so a change to either must be
// made here too.
constexpr const char* kUsage = R"(Usage:
  PelloriRecorder                         record: the control stream on standard input
  PelloriRecorder --devices KIND FLAG     list cameras and microphones as one JSON line
  PelloriRecorder --recover FOLDER OUTPUT the movie of what a killed or failed recording left
  PelloriRecorder --help | --version

A parent program drives the recorder through its standard input and reads one JSON report a
line on standard output; exit status 0 after "ready", 1 after "failed".

Standard input, little-endian:
  4 bytes    configuration length (1 to 16,384), then the JSON configuration:
             {"width":1920,"height":1080,"fps":30,"output":"/talks/talk.mp4",
              "presentationAudio":true,"microphone":true,"camera":true,
              "microphoneDevice":"...","cameraDevice":"...","language":"eng"}
  packets    type (1 byte), timestamp (8 bytes, microseconds), length (4 bytes), payload:
             1 frame: width x height x 4 bytes of RGBA, rows top first
             2 presentation audio: rate (u32), channels (u32, 1 or 2), float32 samples
             3 pause, 4 resume, 5 stop

Reports: {"phase":"recording"|"paused"|"finalizing"|"ready"|"failed", ...}

--devices KIND FLAG: KIND is "camera", "microphone" or "all"; FLAG "allow" asks for access
first, any other FLAG lists without asking. One line:
  {"cameras":[{"id":...,"label":...}],"error":null,"loading":false,"microphones":[...],
   "supported":true}

See the manual page PelloriRecorder(1) and docs/protocol.md for the whole protocol.
)";

} // namespace

std::optional<int> answerAtTheCommandLine(const std::vector<std::string>& arguments, bool recording)
{
    // The exact count matters: `--help` followed by another argument is not answered here.
    if (arguments.size() == 2 && arguments[1] == "--help") {
        media::writeText(STDOUT_FILENO, kUsage);
        return 0;
    }
    if (arguments.size() == 2 && arguments[1] == "--version") {
        media::writeText(STDOUT_FILENO, media::versionText("PelloriRecorder"));
        return 0;
    }
    // A terminal cannot sensibly supply the binary stream, and the recorder would sit waiting for
    // a length prefix. The text goes to standard error because standard output carries the JSON
    // reports, and 2 stays distinct from runRecorder's 0 and 1.
    if (recording && ::isatty(STDIN_FILENO)) {
        media::writeText(STDERR_FILENO, kUsage);
        return 2;
    }
    return std::nullopt;
}

} // namespace recorder
