#pragma once

#include <chrono>

namespace recorder {

// Ends of a recording that come without a stop packet.
enum class Interruption {
    none,
    signal,       // SIGTERM, SIGINT or SIGHUP: a logout, Ctrl-C, an application quitting
    parentExited, // the process that started the recorder died, whether or not its pipe closed
};

// Thrown by readExact when an interruption came while the control thread waited for input:
// the recording stops at the last frame received, as after a stop packet.
struct StopRequested {
    Interruption reason;
};

// Watches the termination signals and the parent process, for a recording. Called once by
// main before any other thread starts: it blocks the signals in the calling thread, and every
// thread started later inherits that; the watch runs on a thread of its own. The first signal
// and the death of the parent ask for a stop; a second signal, a quarter of a second or more
// after the first, ends the process at once, by that signal, leaving the working files as a
// kill leaves them (signals closer together, as a logout's SIGTERM and SIGHUP, are one).
void watchInterruptions();

// Waits until standard input has data or its end, or an interruption was asked for (then
// throws StopRequested). A signal wins over waiting data; a dead parent's data is still read.
// Returns at once when nothing is watched. `emptied`: the last read took all the pipe held,
// so the wait is for the writer's next wake-up (a pipe it filled, or the end of a write)
// rather than for its first byte: the read that follows then finds the writer done, instead
// of spinning on the pipe's lock while the writer fills it.
void waitForInput(bool emptied = false);

// Waits until standard output can take a report line. False, at once, when it cannot and an
// interruption was asked for: a parent that stopped reading its reports must not keep the
// recorder from finishing the movie when it is told to. True at once when nothing is watched.
bool awaitOutput();

// What was asked for, waiting up to `wait` for it: after the end of input, the parent's death
// tells a pipe closed by a crash from one closed on purpose.
Interruption awaitInterruption(std::chrono::milliseconds wait);

} // namespace recorder
