// The recording configuration: the input is the JSON text, sent with its 4-byte length as the
// control stream's first bytes, read by the recorder's configuration reader and validated by
// Recorder::create. A text that names an output has it moved into the scratch folder (the
// name's checks for emptiness and NUL characters still see the text as given), so a valid
// configuration starts a recording there, which is then cancelled.

// The configuration reader is private to the control thread's source; compiling it in
// reaches it without a seam made only for this target.
#include "recorder/control/run_recorder.cpp"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::beginInput();
    recorder::Bytes stream = recorder::little(size, 4);
    stream.insert(stream.end(), data, data + size);
    fuzz::StandardInput input(stream);
    try {
        nlohmann::json configuration = recorder::readConfiguration();
        auto output = configuration.find("output");
        if (output != configuration.end() && output->is_string()) {
            const auto& name = output->get_ref<const std::string&>();
            if (!name.empty() && name.find('\0') == std::string::npos)
                *output = (fuzz::scratch() / "talk.mp4").string();
        }
        std::unique_ptr<recorder::Recorder> recording = recorder::Recorder::create(configuration);
    } catch (...) {
        (void)recorder::describe(std::current_exception());
    }
    return 0;
}
