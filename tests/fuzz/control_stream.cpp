// The control stream after the configuration: packet headers, frame payloads read in parts,
// audio blocks, pause, resume and stop, through the recorder's own packet loop, on a 16×16
// recording with presentation audio in the scratch folder. Inputs end where the bytes end: a
// cancel, as when standard input ends.

// The packet loop and the configuration reader are private to the control thread's source;
// compiling it in reaches them without a seam made only for this target.
#include "recorder/control/run_recorder.cpp"

#include "fuzz_support.h"

// Files up to 4 MiB, about 22 s of presentation audio (enough for the held picture's 10 s
// repeat and a movie past it): an input whose audio reaches further ahead gets the full disk's
// failure instead of making the export encode that much AAC, which had brought the target down
// to a quarter of its rate as the corpus grew.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess(4 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::beginInput();
    fuzz::StandardInput input({data, size});
    std::unique_ptr<recorder::Recorder> recording;
    try {
        recording = recorder::Recorder::create({{"width", 16},
                                                {"height", 16},
                                                {"fps", 30},
                                                {"presentationAudio", true},
                                                {"output", (fuzz::scratch() / "talk.mp4").string()}});
        recorder::handlePackets(*recording);
    } catch (...) {
        // As the recorder ends after a failure: the working files kept unless it was a cancel,
        // and the description the "failed" line carries.
        std::exception_ptr error = std::current_exception();
        if (recording && recording->frames() > 0 && !recorder::cancelled(error))
            recording->keepForRecovery();
        recording.reset();
        (void)recorder::describe(error);
    }
    recording.reset();
    return 0;
}
