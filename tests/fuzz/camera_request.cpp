// The preview program's request: the input is its command line after the program's name,
// arguments separated by NUL bytes, run through the program's own main on the fake capture
// platform. Its cameras all fail to open, so every request ends at once: a listing, the help,
// the version, or an exit through exitPreview, which this target turns into an exception
// (the link wraps _Exit) so that the next input runs in the same process.

#include "media/fake/fake_capture.h"

#include <mutex>
#include <string>
#include <vector>

#define main pelloriCameraMain
#include "camera/main.cpp"
#undef main

#include "fuzz_support.h"

namespace {

struct PreviewExit {
    int code;
};

// Cameras with names to list (a long one, combining marks, an emoji sequence), none of which
// ever streams.
constexpr const char* kScenario = R"({
  "cameras": [
    {"id": "cam-a", "name": "Front Camera"},
    {"id": "usb-046d:0825", "name": "C\u0327a\u0301me\u0301ra \ud83d\udc69\u200d\ud83d\udcbb 2"},
    {"id": "gone", "name": "Unplugged", "connected": false},
    {"id": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "name": "Long"}
  ],
  "defaultCamera": "cam-a",
  "openError": {"cam-a": "Device busy", "gone": "No such device"},
  "refuseInput": ["usb-046d:0825", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"]
})";

bool inPreview = false; // the program's main is running: its _Exit is exitPreview's

} // namespace

extern "C" [[noreturn]] void __real__Exit(int code);

// exitPreview ends the program holding the output lock; here it lets go and unwinds instead.
// libFuzzer's own exits (a crash, a timeout) go through as they are.
extern "C" [[noreturn]] void __wrap__Exit(int code)
{
    if (!inPreview)
        __real__Exit(code);
    if (camera::exitHoldsOutput)
        camera::outputLock.unlock();
    throw PreviewExit{code};
}

// The preview's leak check before _Exit: the fuzzer checks each input for leaks itself.
extern "C" void __wrap___lsan_do_leak_check() {}

// _Exit is declared not to throw, so the unwinding from it skips exitPreview's own locals (the
// last status packet, the diagnostic line): the program itself never frees them, it ends there.
extern "C" const char* __lsan_default_suppressions() { return "leak:camera::exitPreview\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    media::useFakeScenario(kScenario);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments{"PelloriCamera"};
    if (size > 0) {
        arguments.emplace_back();
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == 0)
                arguments.emplace_back();
            else
                arguments.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    inPreview = true;
    try {
        pelloriCameraMain(static_cast<int>(arguments.size()), argv.data());
    } catch (const PreviewExit&) {
    }
    inPreview = false;
    return 0;
}
