#pragma once

#include <string>

namespace media {

// The opt-in diagnostic log for the field. When the environment variable PELLORI_LOG names a
// file when the program starts, lines are appended to it, each with its UTC time:
// configuration keys that were wrong and why, unknown keys, the sound server and devices in
// use, FFmpeg's own warnings, the timings of the finish and the export. Without it nothing is
// written anywhere: standard error stays silent and the reports do not change. Any thread.
bool diagnosing();
void diagnose(const std::string& line);

// FFmpeg's and x264's warnings and errors go to the diagnostic log when it is on, and
// nowhere otherwise.
void routeLibraryLogs();

} // namespace media
