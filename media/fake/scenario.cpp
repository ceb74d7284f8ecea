/*
 * Turns the JSON text of a scenario into a Scenario, or throws a PlatformError at the first fault
 * found. parseScenario parses the text, then passes the root object to one reader per group of
 * keys, and these fill the same Scenario in turn. The readers look a key up with member or
 * nullableMember and hand the value to a checking converter together with its path, such as
 * "cameras[0].fps", so the error names the place. An absent optional key leaves the struct's
 * default untouched, so the defaults live in the header and not here.
 */
#include "media/fake/scenario.h"

#include "media/platform_error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace media::fake {
namespace {

using nlohmann::json;

// Sizes that keep one picture or one buffer within a few hundred megabytes.
constexpr std::uint64_t kMaxPictureSide = 16'384;
constexpr std::uint64_t kMaxChannels = 16;
// 4,194,304 frames: with 16 channels of 4-byte samples one buffer takes 256 MiB.
constexpr std::uint64_t kMaxBufferFrames = 1 << 22;
// A sample clock 10 % off is already no working device; a host clock a thousand times as fast
// as real time delivers more sound than a test can write.
constexpr double kMaxClockPpm = 100'000;
constexpr double kMaxHostClockSpeed = 1'000;
// Durations in milliseconds; any larger would overflow steady_clock deadlines.
constexpr std::uint64_t kMaxMilliseconds = std::numeric_limits<std::int32_t>::max();

// Every fault of a scenario is error 1 of the fake platform, its text saying what is wrong.
constexpr long kScenarioErrorCode = 1;

// Being noreturn lets choice end in a call to this without returning a value.
[[noreturn]] void refuse(const std::string& what) { throw PlatformError::fake(kScenarioErrorCode, what); }

// The pointer leads into `object`, so it must not outlive the parsed tree. A key given as null
// yields a non-null pointer, which the type checks then refuse. On a value that is not an object
// find finds nothing, so callers check the type first; otherwise a wrong type would pass for a
// missing key.
const json* member(const json& object, const char* key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// For keys where the design gives null the meaning "absent".
const json* nullableMember(const json& object, const char* key)
{
    const json* value = member(object, key);
    return value && value->is_null() ? nullptr : value;
}

std::string text(const json& value, const std::string& where)
{
    if (!value.is_string())
        refuse(where + " must be a text");
    return value.get<std::string>();
}

bool boolean(const json& value, const std::string& where)
{
    if (!value.is_boolean())
        refuse(where + " must be true or false");
    return value.get<bool>();
}

// Both bounds are inclusive. 30.0 is parsed as a float and -1 as a signed integer, so both are
// refused whatever the range, as is a literal too large for 64 bits, which becomes a float.
std::uint64_t integer(const json& value, const std::string& where, std::uint64_t min, std::uint64_t max)
{
    // nlohmann keeps every non-negative integer literal as number_unsigned.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() < min || value.get<std::uint64_t>() > max)
        refuse(where + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
    return value.get<std::uint64_t>();
}

// Takes the full 64-bit range. The message mentions null because callers fetch the value with
// nullableMember, which has already turned null into "absent".
std::uint64_t count(const json& value, const std::string& where)
{
    if (!value.is_number_unsigned())
        refuse(where + " must be a non-negative integer or null");
    return value.get<std::uint64_t>();
}

enum class Bound { any, nonNegative, positive };

double number(const json& value, const std::string& where, Bound bound)
{
    // Indexed by the value of Bound, so the order must follow the enumerators.
    static const char* const kinds[] = {"a finite number", "a non-negative number", "a positive number"};
    // NaN stands in for a value that is not a number, so the isfinite test below refuses a wrong
    // type too. Integer literals are accepted and converted: 30 reads as 30.0.
    double result = value.is_number() ? value.get<double>() : std::nan("");
    bool ok = std::isfinite(result) && (bound == Bound::any || (bound == Bound::nonNegative && result >= 0) ||
                                        (bound == Bound::positive && result > 0));
    if (!ok)
        refuse(where + " must be " + kinds[static_cast<int>(bound)]);
    return result;
}

std::chrono::milliseconds milliseconds(const json& value, const std::string& where)
{
    return std::chrono::milliseconds(integer(value, where, 0, kMaxMilliseconds));
}

// The match is exact, including case. A value that is not a string skips the loop and gets the
// same message as an unknown name, listing the choices in table order, for example "grant, refuse,
// never".
template <class Enum, std::size_t N>
Enum choice(const json& value, const std::string& where, const std::pair<const char*, Enum> (&choices)[N])
{
    if (value.is_string())
        for (const auto& [name, result] : choices)
            if (value.get<std::string>() == name)
                return result;
    std::string names;
    for (const auto& [name, result] : choices)
        names += std::string(names.empty() ? "" : ", ") + name;
    refuse(where + " must be one of " + names);
}

// Returns its argument so that a check can stand inside a call, as in readCamera, where it runs
// before readDevice looks up any key.
const json& object(const json& value, const std::string& where)
{
    if (!value.is_object())
        refuse(where + " must be an object");
    return value;
}

const json& array(const json& value, const std::string& where)
{
    if (!value.is_array())
        refuse(where + " must be a list");
    return value;
}

// Fills the part that cameras and microphones share. The id is the one required key, and it is
// read first because an absent name copies it.
void readDevice(const json& entry, const std::string& where, DeviceScript& device)
{
    const json* id = member(entry, "id");
    if (!id)
        refuse(where + ".id is missing");
    device.id = text(*id, where + ".id");
    const json* name = member(entry, "name");
    device.name = name ? text(*name, where + ".name") : device.id;
    if (const json* connected = member(entry, "connected"))
        device.connected = boolean(*connected, where + ".connected");
}

CameraScript readCamera(const json& entry, const std::string& where)
{
    CameraScript camera;
    readDevice(object(entry, where), where, camera);
    // The range is checked before the cast, so the value fits an int.
    if (const json* width = member(entry, "width"))
        camera.width = static_cast<int>(integer(*width, where + ".width", 1, kMaxPictureSide));
    if (const json* height = member(entry, "height"))
        camera.height = static_cast<int>(integer(*height, where + ".height", 1, kMaxPictureSide));
    if (const json* fps = member(entry, "fps"))
        camera.fps = number(*fps, where + ".fps", Bound::positive);
    if (const json* color = member(entry, "color")) {
        // The length is tested first, so the loop can index three elements and a fourth is refused
        // instead of ignored.
        if (!color->is_array() || color->size() != 3)
            refuse(where + ".color must be a list of three integers (R, G, B)");
        // Each element is checked before it is narrowed: 256 is refused, where the cast alone
        // would wrap it to 0. The message names the element, as in "cameras[0].color[2]".
        for (std::size_t i = 0; i < 3; ++i)
            camera.color[i] =
                static_cast<std::uint8_t>(integer((*color)[i], where + ".color[" + std::to_string(i) + "]", 0, 255));
    }
    // Null and an absent key both leave nullopt, which means unlimited; 0 is kept as a real count
    // of no frames.
    if (const json* frames = nullableMember(entry, "frames"))
        camera.frames = count(*frames, where + ".frames");
    if (const json* changing = member(entry, "changing")) {
        if (!changing->is_boolean())
            refuse(where + ".changing must be true or false");
        camera.changing = changing->get<bool>();
    }
    return camera;
}

MicrophoneScript readMicrophone(const json& entry, const std::string& where)
{
    static const std::pair<const char*, SampleFormat> formats[] = {{"f32le", SampleFormat::f32le},
                                                                   {"f32be", SampleFormat::f32be},
                                                                   {"s16le", SampleFormat::s16le},
                                                                   {"f32planar", SampleFormat::f32planar}};
    MicrophoneScript microphone;
    readDevice(object(entry, where), where, microphone);
    if (const json* rate = member(entry, "rate"))
        microphone.rate = number(*rate, where + ".rate", Bound::positive);
    if (const json* channels = member(entry, "channels"))
        microphone.channels = static_cast<std::uint32_t>(integer(*channels, where + ".channels", 1, kMaxChannels));
    if (const json* format = member(entry, "format"))
        microphone.format = choice(*format, where + ".format", formats);
    // Zero is accepted here, unlike for channels, which start at 1.
    if (const json* frames = member(entry, "bufferFrames"))
        microphone.bufferFrames =
            static_cast<std::uint32_t>(integer(*frames, where + ".bufferFrames", 0, kMaxBufferFrames));
    if (const json* tone = member(entry, "tone"))
        microphone.tone = number(*tone, where + ".tone", Bound::nonNegative);
    // Any finite value passes, negative ones and those above 1 included.
    if (const json* amplitude = member(entry, "amplitude"))
        microphone.amplitude = number(*amplitude, where + ".amplitude", Bound::any);
    if (const json* buffers = nullableMember(entry, "buffers"))
        microphone.buffers = count(*buffers, where + ".buffers");
    if (const json* latency = member(entry, "latencyMs"))
        microphone.latencyMs = number(*latency, where + ".latencyMs", Bound::nonNegative);
    if (const json* ppm = member(entry, "clockPpm")) {
        // Bound has no symmetric range, so the limit is applied to the magnitude afterwards:
        // -100000 and 100000 pass, 100000.5 does not.
        microphone.clockPpm = number(*ppm, where + ".clockPpm", Bound::any);
        if (std::abs(microphone.clockPpm) > kMaxClockPpm)
            refuse(where + ".clockPpm must be from -100000 to 100000");
    }
    return microphone;
}

// Reads the "video" and "audio" members of `key` into `video` and `audio`.
template <class Read>
void perMediaType(const json& root, const char* key, Read read)
{
    // Without the key `read` is not called. A key that is present must hold an object, so null is
    // refused, but either media type may be missing from it and then keeps its default.
    const json* value = member(root, key);
    if (!value)
        return;
    object(*value, key);
    if (const json* video = member(*value, "video"))
        read(*video, std::string(key) + ".video", MediaType::video);
    if (const json* audio = member(*value, "audio"))
        read(*audio, std::string(key) + ".audio", MediaType::audio);
}

// An absent key gives an empty set, and an id listed twice is stored once. The ids are not
// compared with the devices of the scenario.
std::set<std::string> idList(const json& root, const char* key)
{
    std::set<std::string> ids;
    if (const json* value = member(root, key)) {
        array(*value, key);
        for (std::size_t i = 0; i < value->size(); ++i)
            ids.insert(text((*value)[i], std::string(key) + "[" + std::to_string(i) + "]"));
    }
    return ids;
}

// The devices and which of them is the default.
void readDevices(const json& root, Scenario& scenario)
{
    if (const json* cameras = member(root, "cameras")) {
        array(*cameras, "cameras");
        for (std::size_t i = 0; i < cameras->size(); ++i)
            scenario.cameras.push_back(readCamera((*cameras)[i], "cameras[" + std::to_string(i) + "]"));
    }
    if (const json* microphones = member(root, "microphones")) {
        array(*microphones, "microphones");
        for (std::size_t i = 0; i < microphones->size(); ++i)
            scenario.microphones.push_back(
                readMicrophone((*microphones)[i], "microphones[" + std::to_string(i) + "]"));
    }
    // The id is stored as given, without looking it up among the devices just read.
    if (const json* id = nullableMember(root, "defaultCamera"))
        scenario.defaultCamera = text(*id, "defaultCamera");
    if (const json* id = nullableMember(root, "defaultMicrophone"))
        scenario.defaultMicrophone = text(*id, "defaultMicrophone");
}

// The access status per media type, the answer to a request, and how long it takes.
void readAccess(const json& root, Scenario& scenario)
{
    static const std::pair<const char*, AuthorizationStatus> statuses[] = {
        {"authorized", AuthorizationStatus::authorized},
        {"denied", AuthorizationStatus::denied},
        {"restricted", AuthorizationStatus::restricted},
        {"notDetermined", AuthorizationStatus::notDetermined}};
    static const std::pair<const char*, AccessAnswer> answers[] = {
        {"grant", AccessAnswer::grant}, {"refuse", AccessAnswer::refuse}, {"never", AccessAnswer::never}};

    // Returns a reference into `scenario`, so the two callbacks below write straight to the chosen
    // media type's script.
    auto script = [&](MediaType type) -> AccessScript& {
        return type == MediaType::audio ? scenario.audio : scenario.video;
    };
    perMediaType(root, "access", [&](const json& value, const std::string& where, MediaType type) {
        script(type).status = choice(value, where, statuses);
    });
    perMediaType(root, "answer", [&](const json& value, const std::string& where, MediaType type) {
        script(type).answer = choice(value, where, answers);
    });
    // Looked up with member, so null is refused here; leaving the key out is the way to keep
    // nullopt.
    if (const json* timeout = member(root, "accessTimeoutMs"))
        scenario.accessTimeout = milliseconds(*timeout, "accessTimeoutMs");
}

// The scripted failures: devices that do not open, refused inputs and outputs, a runtime error.
void readFailures(const json& root, Scenario& scenario)
{
    if (const json* errors = member(root, "openError")) {
        object(*errors, "openError");
        for (const auto& [id, reason] : errors->items())
            scenario.openError[id] = text(reason, "openError." + id);
    }
    scenario.refuseInput = idList(root, "refuseInput");
    scenario.refuseOutput = idList(root, "refuseOutput");

    // The delay and the error text are read independently, so either may be given without the
    // other.
    if (const json* after = nullableMember(root, "runtimeErrorAfterMs"))
        scenario.runtimeErrorAfter = milliseconds(*after, "runtimeErrorAfterMs");
    if (const json* error = nullableMember(root, "runtimeError"))
        scenario.runtimeError = text(*error, "runtimeError");
}

} // namespace

Scenario parseScenario(const std::string& scenarioText)
{
    Scenario scenario;
    // Handled before parsing, because the parser rejects an input without a value. The result has
    // no devices and grants access to both media types.
    if (scenarioText.find_first_not_of(" \t\r\n") == std::string::npos)
        return scenario;

    json root;
    // json::exception is the base of the library's errors, so a number too large for a double,
    // such as 1e999, is reported here as well as bad syntax.
    try {
        root = json::parse(scenarioText);
    } catch (const json::exception& e) {
        refuse(std::string("the scenario is not valid JSON: ") + e.what());
    }
    // Texts such as [] or 3 are valid JSON; without this test no key would be found in them and
    // they would pass as an empty scenario.
    if (!root.is_object())
        refuse("the scenario must be a JSON object");

    // With several faults in a text, this order decides which one is reported.
    readDevices(root, scenario);
    readAccess(root, scenario);
    readFailures(root, scenario);
    if (const json* speed = member(root, "hostClockSpeed")) {
        scenario.hostClockSpeed = number(*speed, "hostClockSpeed", Bound::positive);
        if (scenario.hostClockSpeed > kMaxHostClockSpeed)
            refuse("hostClockSpeed must be at most 1000");
    }
    return scenario;
}

} // namespace media::fake
