/*
 * Turns the command line into an Options value. parseOptions walks the arguments once, writing
 * each over the defaults, then fills in the recorder path and has validate check the result as a
 * whole. A wrong command line ends the process in usageError, so a caller that gets Options back
 * holds values within the limits.
 */
#include "demo/options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace demo {
namespace {

constexpr std::string_view kUsage = R"(Usage: pellori_demo [options]

Starts PelloriRecorder and records a synthetic slide deck with a 440 Hz tone, pausing once,
the way the presentation app drives it. The movie goes to a fresh folder
<out>/demo-YYYYmmdd-HHMMSS[-n]/demo.mp4.

Options:
  --size WxH        frame size (default 1280x720; even, 16..3840, at most 3840x2160 pixels)
  --fps N           frames per second, 1..60 (default 30)
  --seconds S       length of the recording timeline (default 10)
  --out DIR         parent folder of the run folder (default ./out)
  --recorder PATH   the recorder program (default: PelloriRecorder beside this program)
  --raw FILE        replay raw RGBA frames (W*H*4 bytes each) from FILE, looping over it
  --motion          full-motion frames (every pixel changes every frame) instead of slides
  --fast            send frames as fast as the recorder takes them instead of in real time
  --no-audio        send no presentation audio
  --camera          lay the presenter camera (the system's default camera) over the slides
  --no-pause        do not pause and resume
  --quiet           no progress display; print only the final summary
  --dump FILE       write the rendered RGBA frames to FILE and exit; no recorder is started
  --help            show this text
)";

[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "pellori_demo: %s\nTry 'pellori_demo --help'.\n", message.c_str());
    std::exit(2);
}

// Accepts the text only if all of it is one number in range. Empty text, a leading plus sign or a
// leading space is refused too.
template <typename Number>
Number parseNumber(std::string_view text, std::string_view option)
{
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that does not fit: "30fps" yields 30 with
    // end at the "f", so the end must be compared as well.
    if (error != std::errc() || end != text.data() + text.size())
        usageError("invalid value '" + std::string(text) + "' for " + std::string(option));
    return value;
}

void parseSize(std::string_view text, Options& options)
{
    // Splits at the first x, so "1280x720x2" leaves "720x2" for the height, which parseNumber
    // refuses.
    std::size_t x = text.find_first_of("xX");
    if (x == std::string_view::npos)
        usageError("--size wants WxH, e.g. 1280x720");
    options.width = parseNumber<int>(text.substr(0, x), "--size");
    options.height = parseNumber<int>(text.substr(x + 1), "--size");
}

// The recorder enforces the same limits; checking them here gives a clearer message than a
// failed recording.
void validate(const Options& options)
{
    for (int side : {options.width, options.height})
        if (side < kMinimumDimension || side > kMaximumDimension || side % 2 != 0)
            usageError("width and height must be even and within 16..3840");
    // Both sides can pass the check above and still be too much together: 3840x3840 is 14,745,600
    // pixels against a limit of 8,294,400.
    if (static_cast<std::int64_t>(options.width) * options.height > kMaximumPixels)
        usageError("a frame may hold at most 3840x2160 pixels");
    if (options.fps < 1 || options.fps > kMaximumFps)
        usageError("--fps must be within 1..60");
    // Written as a negation so that NaN, which from_chars can read from "nan", is refused as well;
    // infinity fails the upper limit.
    if (!(options.seconds > 0) || options.seconds > 24 * 3600)
        usageError("--seconds must be positive (and at most a day)");
    if (!options.raw.empty() && !options.dump.empty())
        usageError("--raw and --dump do not go together");
    if (!options.raw.empty() && options.motion)
        usageError("--raw and --motion do not go together");
}

fs::path besideThisProgram(const char* name)
{
    std::error_code error;
    // The error_code form does not throw when the link cannot be read, which matters because main
    // calls parseOptions outside its try block. The bare name is the fallback then.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path(name) : self.parent_path() / name;
}

} // namespace

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        std::string_view name = argument;
        std::optional<std::string_view> inlineValue;
        // Only the first equals sign splits, so "--out=a=b" names the folder "a=b".
        if (std::size_t equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            inlineValue = argument.substr(equals + 1);
        }
        // Yields the text after the equals sign or else takes the next argument. The latter
        // advances i, so a branch may call this only once, and the loop then steps past the value:
        // for "--fps 25" it goes on after "25".
        auto value = [&]() -> std::string_view {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= argc)
                usageError(std::string(name) + " needs a value");
            return argv[++i];
        };

        if (name == "--help" || name == "-h") {
            // Passing data() to fputs works because kUsage views a whole string literal, which
            // ends in a null character.
            std::fputs(kUsage.data(), stdout);
            std::exit(0);
        } else if (name == "--size") {
            parseSize(value(), options);
        } else if (name == "--fps") {
            options.fps = parseNumber<int>(value(), name);
        } else if (name == "--seconds") {
            options.seconds = parseNumber<double>(value(), name);
        } else if (name == "--out") {
            options.outParent = value();
        } else if (name == "--recorder") {
            options.recorder = value();
        } else if (name == "--raw") {
            options.raw = value();
        } else if (name == "--dump") {
            options.dump = value();
        } else if (name == "--fast") {
            options.fast = true;
        } else if (name == "--no-audio") {
            options.audio = false;
        } else if (name == "--no-pause") {
            options.pause = false;
        } else if (name == "--quiet") {
            options.quiet = true;
        } else if (name == "--motion") {
            options.motion = true;
        } else if (name == "--camera") {
            options.camera = true;
        } else {
            usageError("unknown option '" + std::string(argument) + "'");
        }
    }
    // An empty value, as in "--recorder=", also selects the default.
    if (options.recorder.empty())
        options.recorder = besideThisProgram("PelloriRecorder");
    // Checked only after the loop because some rules concern two options together, so their order
    // on the command line does not matter, and a repeated option counts with its last value.
    validate(options);
    return options;
}

} // namespace demo
