/*
 * Drives a scripted capture platform through the general capture interface: each test turns a JSON
 * scenario into a platform, uses it as a client would and compares the outcome with the script.
 * Samples are handed over on a serial queue, so the delegates copy them into a mutex-guarded list
 * that the test thread waits on and then reads as a snapshot. The streaming tests share one order:
 * start the session, wait for the expected count, stop, then drain the queue before the final look
 * at the list. The delegate and the queue are declared ahead of the session, so they outlive it.
 */
#include "media/fake/fake_capture.h"

#include "media/capture.h"
#include "media/mutex.h"
#include "media/platform_error.h"
#include "media/semaphore.h"
#include "media/serial_queue.h"
#include "support/errors.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <type_traits>

namespace {

using namespace std::chrono_literals;
using media::AuthorizationStatus;
using media::CaptureDevice;
using media::CapturePlatform;
using media::MediaType;
using Clock = std::chrono::steady_clock;

std::unique_ptr<CapturePlatform> fake(const std::string& scenario) { return media::makeFakeCapturePlatform(scenario); }

// Looks a device up by position rather than by id, because a scenario may list the same id twice.
// An index past the end gives null.
std::shared_ptr<CaptureDevice> device(CapturePlatform& platform, MediaType type, std::size_t index = 0)
{
    auto devices = platform.devices(type);
    return index < devices.size() ? devices[index] : nullptr;
}

// What a requestAccess completion said, if it came within `wait`.
struct Answer {
    bool granted = false;
    std::thread::id thread;
};

// Turns the callback into a blocking call; nullopt means that no completion came within `wait`.
// The completion owns a share of the answer and its own copy of the semaphore, so one that comes
// after the timeout still writes to live memory.
std::optional<Answer> requestAccess(CapturePlatform& platform, MediaType type, std::chrono::milliseconds wait = 2s)
{
    auto answer = std::make_shared<Answer>();
    media::Semaphore done;
    platform.requestAccess(type, [answer, done](bool granted) {
        answer->granted = granted;
        answer->thread = std::this_thread::get_id();
        // Signalled last, so that a successful wait finds both fields written.
        done.signal();
    });
    if (!done.wait(wait))
        return std::nullopt;
    return *answer;
}

// Collects what a delegate is handed, for the test thread to wait on.
template <class Item>
class Collected {
public:
    // Runs on the delegate's queue while the test thread may be waiting or copying, hence the lock
    // around the push.
    void add(Item item)
    {
        {
            media::MutexLock lock(mutex_);
            items_.push_back(std::move(item));
        }
        // Notified after the lock is released, so a woken waiter doesn't run straight into a mutex
        // that is still held here.
        changed_.notify_all();
    }
    // true once at least `count` items came within `timeout`.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 2s)
    {
        media::UniqueMutexLock lock(mutex_);
        // The predicate is checked before sleeping and after each wakeup, so items that came
        // before the call count and a spurious wakeup doesn't. More than `count` items satisfy it
        // too, so tests that need an exact number check the size afterwards.
        return changed_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) { return items_.size() >= count; });
    }
    // Returns a copy, so the caller can walk it without the lock while the delegate goes on
    // adding.
    std::vector<Item> items()
    {
        media::MutexLock lock(mutex_);
        return items_;
    }

private:
    media::Mutex mutex_;
    media::ConditionVariable changed_;
    std::vector<Item> items_ GUARDED_BY(mutex_);
};

// Holds a share of the image, which keeps the pixels readable after the callback has returned. The
// time is taken inside the callback, so it tells when the picture was delivered and not when the
// test thread got to it.
struct Picture {
    std::shared_ptr<const media::PixelImage> image;
    Clock::time_point at;
};

class Pictures final : public media::VideoDataOutputDelegate, public Collected<Picture> {
public:
    void captureOutput(const media::VideoSampleBuffer& sample) override { add({sample.imageBuffer, Clock::now()}); }
};

// A sample taken apart into values, so nothing in it depends on the sample buffer after the
// callback. The description can be missing, so it has to be checked before it is dereferenced.
struct Sound {
    std::optional<media::AudioStreamDescription> description;
    bool hasData = false;
    std::vector<std::uint8_t> bytes;
};

class Sounds final : public media::AudioDataOutputDelegate, public Collected<Sound> {
public:
    void captureOutput(const media::AudioSampleBuffer& sample) override
    {
        // The vector is sized from the sample's own length and starts as zeros. An empty sample is
        // still added below, so it counts towards waitFor.
        Sound sound{sample.streamDescription(), sample.hasDataBuffer(), std::vector<std::uint8_t>(sample.dataLength())};
        // A zero-length copy is skipped: the shared buffer's memcpy would get null pointers.
        if (!sound.bytes.empty()) {
            // The status matters because the vector is already zeroed: without this check a copy
            // that failed would pass for silence.
            EXPECT_EQ(sample.copyDataBytes(0, sound.bytes.size(), sound.bytes.data()), 0);
        }
        add(std::move(sound));
    }
};

// A session of the platform that runs its first camera (or microphone, for an audio
// delegate) into a new data output, which hands the samples to `delegate` on `queue`.
template <class Delegate>
std::unique_ptr<media::CaptureSession> startSession(CapturePlatform& platform, Delegate& delegate,
                                                    media::SerialQueue& queue)
{
    // The delegate's base class picks the device type and the output at compile time. The branch
    // below must be `if constexpr`, since each kind of output takes its own delegate type and the
    // other branch would not compile. Delegate and queue are passed on as plain pointers, so the
    // caller keeps both alive while the session can deliver.
    constexpr bool video = std::is_base_of_v<media::VideoDataOutputDelegate, Delegate>;
    auto session = platform.makeSession();
    auto input = platform.makeDeviceInput(device(platform, video ? MediaType::video : MediaType::audio));
    // A non-fatal check, because ASSERT macros return without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(session->canAddInput(*input));
    // Input and output are added between begin and commit, so they form one configuration change,
    // and the session is started only once that is committed.
    session->beginConfiguration();
    session->addInput(input);
    if constexpr (video) {
        auto output = platform.makeVideoDataOutput();
        output->setAlwaysDiscardsLateVideoFrames(false); // count every picture
        output->setSampleBufferDelegate(&delegate, &queue);
        session->addOutput(output);
    } else {
        auto output = platform.makeAudioDataOutput();
        output->setSampleBufferDelegate(&delegate, &queue);
        session->addOutput(output);
    }
    session->commitConfiguration();
    session->startRunning();
    return session;
}

TEST(FakeCapture, EmptyScenarioIsAMachineWithoutDevicesAndWithAccess)
{
    for (std::string text : {"", " \n", "{}"}) {
        auto platform = fake(text);
        for (MediaType type : {MediaType::video, MediaType::audio}) {
            EXPECT_TRUE(platform->devices(type).empty()) << text;
            EXPECT_EQ(platform->defaultDevice(type), nullptr) << text;
            EXPECT_EQ(platform->authorizationStatus(type), AuthorizationStatus::authorized) << text;
            auto answer = requestAccess(*platform, type);
            ASSERT_TRUE(answer) << text;
            EXPECT_TRUE(answer->granted) << text;
            // Even when access is settled beforehand, the completion must run on a thread other
            // than the caller's.
            EXPECT_NE(answer->thread, std::this_thread::get_id()) << text;
        }
        // Two minutes is the value when the scenario sets no accessTimeoutMs.
        EXPECT_EQ(platform->accessTimeout(), std::chrono::milliseconds(120'000)) << text;
    }
}

TEST(FakeCapture, ListsDevicesInScenarioOrder)
{
    // The repeated cam-a must stay two separate entries. The last camera gives only an id, which
    // then serves as its name, and a device without "connected" counts as connected.
    auto platform = fake(R"({
        "cameras": [ { "id": "cam-a", "name": "Front Camera", "connected": false },
                     { "id": "cam-a", "name": "USB Camera" },
                     { "id": "cam-b" } ],
        "microphones": [ { "id": "mic-a", "name": "Desk Mic", "connected": true } ],
        "defaultCamera": "cam-a", "defaultMicrophone": "mic-gone" })");

    struct Expected {
        const char* id;
        const char* name;
        bool connected;
    };
    auto check = [](const std::vector<std::shared_ptr<CaptureDevice>>& devices, MediaType type,
                    std::vector<Expected> expected) {
        // A failed ASSERT leaves only this lambda, not the whole test. It has to come before the
        // loop, which indexes `expected` by the device count.
        ASSERT_EQ(devices.size(), expected.size());
        for (std::size_t i = 0; i < devices.size(); ++i) {
            EXPECT_EQ(devices[i]->mediaType(), type) << i;
            EXPECT_EQ(devices[i]->uniqueID(), expected[i].id) << i;
            EXPECT_EQ(devices[i]->localizedName(), expected[i].name) << i;
            EXPECT_EQ(devices[i]->isConnected(), expected[i].connected) << i;
        }
    };
    check(platform->devices(MediaType::video), MediaType::video,
          {{"cam-a", "Front Camera", false}, {"cam-a", "USB Camera", true}, {"cam-b", "cam-b", true}});
    check(platform->devices(MediaType::audio), MediaType::audio, {{"mic-a", "Desk Mic", true}});
    // The default is the first device of the id, connected or not; an unknown id is none.
    EXPECT_EQ(platform->defaultDevice(MediaType::video), device(*platform, MediaType::video, 0));
    EXPECT_EQ(platform->defaultDevice(MediaType::audio), nullptr);
}

TEST(FakeCapture, DefaultDeviceOnlyWhenNamed)
{
    struct Case {
        // A tail of JSON spliced in after the microphones array, hence the leading commas. The
        // last row swaps the ids: each default is looked up only among devices of its own type, so
        // a microphone's id given as the camera yields none.
        const char* defaults;
        const char* camera; // null: none
        const char* microphone;
    } cases[] = {
        {"", nullptr, nullptr},
        {R"(, "defaultCamera": null, "defaultMicrophone": null)", nullptr, nullptr},
        {R"(, "defaultCamera": "cam-b", "defaultMicrophone": "mic-a")", "cam-b", "mic-a"},
        {R"(, "defaultCamera": "mic-a", "defaultMicrophone": "cam-a")", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto platform = fake(std::string(R"({ "cameras": [ { "id": "cam-a" }, { "id": "cam-b" } ],
                                              "microphones": [ { "id": "mic-a" } ])") +
                             c.defaults + "}");
        auto camera = platform->defaultDevice(MediaType::video);
        auto microphone = platform->defaultDevice(MediaType::audio);
        // Null becomes "none" on both sides, so a single comparison covers a missing device and a
        // wrong one.
        EXPECT_EQ(camera ? camera->uniqueID() : "none", c.camera ? c.camera : "none") << c.defaults;
        EXPECT_EQ(microphone ? microphone->uniqueID() : "none", c.microphone ? c.microphone : "none") << c.defaults;
    }
}

TEST(FakeCapture, RejectsScenariosThatCannotBeRead)
{
    // Each text carries a single mistake: broken JSON, a wrong top-level type, a wrong member
    // type, a missing id or a value out of range. Null is refused for accessTimeoutMs, whereas
    // other tests here show it accepted for runtimeError and for the default devices.
    const char* texts[] = {
        "{",
        "[]",
        "null",
        R"({ "cameras": {} })",
        R"({ "cameras": [ { "name": "no id" } ] })",
        R"({ "cameras": [ { "id": 7 } ] })",
        R"({ "cameras": [ { "id": "c", "connected": "yes" } ] })",
        R"({ "cameras": [ { "id": "c", "width": "640" } ] })",
        R"({ "cameras": [ { "id": "c", "height": 0 } ] })",
        R"({ "cameras": [ { "id": "c", "fps": 0 } ] })",
        R"({ "cameras": [ { "id": "c", "color": [0, 255] } ] })",
        R"({ "cameras": [ { "id": "c", "color": [0, 256, 0] } ] })",
        R"({ "cameras": [ { "id": "c", "frames": -1 } ] })",
        R"({ "microphones": [ { "id": "m", "format": "u8" } ] })",
        R"({ "microphones": [ { "id": "m", "channels": 0 } ] })",
        R"({ "microphones": [ { "id": "m", "bufferFrames": 1.5 } ] })",
        R"({ "microphones": [ { "id": "m", "rate": -48000 } ] })",
        R"({ "microphones": [ { "id": "m", "tone": "440" } ] })",
        R"({ "microphones": [ { "id": "m", "buffers": true } ] })",
        R"({ "microphones": [ { "id": "m", "clockPpm": "200" } ] })",
        R"({ "microphones": [ { "id": "m", "clockPpm": 100001 } ] })",
        R"({ "hostClockSpeed": 0 })",
        R"({ "hostClockSpeed": 1001 })",
        R"({ "defaultCamera": 3 })",
        R"({ "access": { "video": "yes" } })",
        R"({ "access": "authorized" })",
        R"({ "answer": { "audio": "maybe" } })",
        R"({ "accessTimeoutMs": "300" })",
        R"({ "accessTimeoutMs": null })",
        R"({ "openError": { "cam-a": 5 } })",
        R"({ "refuseInput": "cam-a" })",
        R"({ "refuseOutput": [ 1 ] })",
        R"({ "runtimeErrorAfterMs": -1 })",
        R"({ "runtimeError": 5 })",
    };
    for (const char* text : texts) {
        // Building the platform alone must raise the error; no device is listed or opened first.
        const auto error = testing_support::platformErrorOf([&] { fake(text); });
        // Fatal, because the lines below dereference the error.
        ASSERT_TRUE(error) << "accepted: " << text;
        EXPECT_EQ(error->domain(), "Fake") << text;
        EXPECT_EQ(error->code(), 1) << text;
        EXPECT_FALSE(error->reason().empty()) << text;
    }
    const auto error = testing_support::platformErrorOf([&] { fake(R"({ "cameras": [ { "id": "c", "width": "640" } ] })"); });
    ASSERT_TRUE(error);
    // One message is compared in full: domain, code, then the reason in parentheses. The reason
    // gives the path to the value, with the array index, and the accepted range. Here "640" fails
    // because it is a string; as a number it would lie within 1 to 16384.
    EXPECT_EQ(error->description(), "Fake error 1 (cameras[0].width must be an integer from 1 to 16384)");
}

TEST(FakeCapture, ReportsScriptedAccessStatus)
{
    struct Case {
        const char* name;
        AuthorizationStatus status;
    } cases[] = {
        {"authorized", AuthorizationStatus::authorized},
        {"denied", AuthorizationStatus::denied},
        {"restricted", AuthorizationStatus::restricted},
        {"notDetermined", AuthorizationStatus::notDetermined},
    };
    for (const auto& c : cases) {
        // Scripts one media type at a time, so that the type left out shows the two are
        // independent: it stays authorized whatever the other one says.
        auto video = fake(std::string(R"({ "access": { "video": ")") + c.name + R"(" } })");
        EXPECT_EQ(video->authorizationStatus(MediaType::video), c.status) << c.name;
        EXPECT_EQ(video->authorizationStatus(MediaType::audio), AuthorizationStatus::authorized) << c.name;
        auto audio = fake(std::string(R"({ "access": { "audio": ")") + c.name + R"(" } })");
        EXPECT_EQ(audio->authorizationStatus(MediaType::audio), c.status) << c.name;
        EXPECT_EQ(audio->authorizationStatus(MediaType::video), AuthorizationStatus::authorized) << c.name;
    }
}

TEST(FakeCapture, AnswersAccessRequestsAsScripted)
{
    struct Case {
        const char* access;
        const char* answer; // null: absent, which grants
        bool granted;
        AuthorizationStatus after;
    } cases[] = {
        {"notDetermined", "grant", true, AuthorizationStatus::authorized},
        {"notDetermined", nullptr, true, AuthorizationStatus::authorized},
        {"notDetermined", "refuse", false, AuthorizationStatus::denied},
        // Only an undetermined type is asked; the others answer with their status.
        {"denied", "grant", false, AuthorizationStatus::denied},
        {"restricted", "grant", false, AuthorizationStatus::restricted},
        {"authorized", "refuse", true, AuthorizationStatus::authorized},
    };
    for (const auto& c : cases) {
        for (const char* type : {"video", "audio"}) {
            MediaType mediaType = std::string(type) == "audio" ? MediaType::audio : MediaType::video;
            // The outer brace stays open so that an answer part can still be appended; it is
            // closed where the platform is made. Failure messages therefore print the text without
            // its last brace.
            std::string text = std::string(R"({ "accessTimeoutMs": 250, "access": { ")") + type + R"(": ")" +
                               c.access + R"(" })";
            if (c.answer)
                text += std::string(R"(, "answer": { ")") + type + R"(": ")" + c.answer + R"(" })";
            auto platform = fake(text + "}");
            EXPECT_EQ(platform->accessTimeout(), 250ms);
            auto answer = requestAccess(*platform, mediaType);
            ASSERT_TRUE(answer) << text;
            EXPECT_EQ(answer->granted, c.granted) << text;
            EXPECT_NE(answer->thread, std::this_thread::get_id()) << text;
            // Answering settles an undetermined type for good: a grant makes it authorized, a
            // refusal denied. A type that was settled from the start keeps its status even where
            // the scripted answer says the opposite.
            EXPECT_EQ(platform->authorizationStatus(mediaType), c.after) << text;
            // The answer is remembered: a second request is not asked again.
            auto again = requestAccess(*platform, mediaType);
            ASSERT_TRUE(again) << text;
            EXPECT_EQ(again->granted, c.granted) << text;
        }
    }
}

TEST(FakeCapture, NeverAnswersWhenScriptedSo)
{
    auto platform = fake(R"({ "access": { "video": "authorized", "audio": "notDetermined" },
                              "answer": { "video": "never", "audio": "never" } })");
    // Passing means waiting out the full timeout, so it is much shorter than the default of two
    // seconds. The status must not move, as nobody has answered.
    EXPECT_FALSE(requestAccess(*platform, MediaType::audio, 100ms));
    EXPECT_EQ(platform->authorizationStatus(MediaType::audio), AuthorizationStatus::notDetermined);
    // "never" concerns undetermined types only.
    auto video = requestAccess(*platform, MediaType::video);
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->granted);
}

TEST(FakeCapture, OpenErrorFailsWithTheScriptedReason)
{
    auto platform = fake(R"({ "cameras": [ { "id": "cam-a" }, { "id": "cam-b" } ],
                              "microphones": [ { "id": "mic-a" } ],
                              "openError": { "cam-a": "Device busy", "mic-a": "Microphone is unplugged" } })");
    struct Case {
        std::shared_ptr<CaptureDevice> device;
        const char* reason;
        const char* description;
    } cases[] = {
        {device(*platform, MediaType::video, 0), "Device busy", "Fake error 16 (Device busy): cam-a"},
        {device(*platform, MediaType::audio, 0), "Microphone is unplugged",
         "Fake error 16 (Microphone is unplugged): mic-a"},
    };
    for (const auto& c : cases) {
        // The devices were listed without trouble above, so the scripted failure belongs to
        // opening the input.
        const auto error = testing_support::platformErrorOf([&] { platform->makeDeviceInput(c.device); });
        ASSERT_TRUE(error) << "opened " << c.device->uniqueID();
        EXPECT_EQ(error->domain(), "Fake");
        // A failed open has code 16, which sets it apart from the code 1 of an unreadable
        // scenario, and its description ends with the device's id.
        EXPECT_EQ(error->code(), 16);
        EXPECT_EQ(error->reason(), c.reason);
        EXPECT_EQ(error->description(), c.description);
    }
    // cam-b has no openError entry, so it opens normally on the same platform after the other two
    // have failed.
    auto input = platform->makeDeviceInput(device(*platform, MediaType::video, 1));
    ASSERT_TRUE(input);
    EXPECT_EQ(input->device().uniqueID(), "cam-b");
}

TEST(FakeCapture, SessionRefusesScriptedInputsAndOutputs)
{
    auto platform = fake(R"({ "cameras": [ { "id": "cam-a" }, { "id": "cam-b" } ],
                              "microphones": [ { "id": "mic-a" }, { "id": "mic-b" } ],
                              "refuseInput": [ "cam-a" ], "refuseOutput": [ "mic-a" ] })");
    struct Case {
        MediaType type;
        std::size_t index;
        bool input;
        bool output;
    } cases[] = {
        {MediaType::video, 0, false, true},
        {MediaType::video, 1, true, true},
        {MediaType::audio, 0, true, false},
        {MediaType::audio, 1, true, true},
    };
    for (const auto& c : cases) {
        auto session = platform->makeSession();
        auto input = platform->makeDeviceInput(device(*platform, c.type, c.index));
        auto video = platform->makeVideoDataOutput();
        auto audio = platform->makeAudioDataOutput();
        EXPECT_EQ(session->canAddInput(*input), c.input) << input->device().uniqueID();
        // Both microphone rows ask with the same kind of output and expect opposite answers; what
        // differs is the device opened and offered just before. Keep those steps ahead of this
        // call. Nothing is added to the session, it is only asked.
        bool output = c.type == MediaType::video ? session->canAddOutput(*video) : session->canAddOutput(*audio);
        EXPECT_EQ(output, c.output) << input->device().uniqueID();
    }
}

TEST(FakeCapture, CameraDeliversSolidPicturesThenStops)
{
    auto platform = fake(R"({ "cameras": [ { "id": "cam", "width": 16, "height": 8, "fps": 200,
                                             "color": [10, 20, 30], "frames": 4 } ] })");
    Pictures pictures;
    media::SerialQueue queue("fake.camera.test");
    // Taken before the session starts, so the measured span can't come out shorter than the
    // delivery itself. At 200 fps three intervals are 15 ms; the check below asks for 14, which
    // leaves a millisecond for rounding.
    auto started = Clock::now();
    auto session = startSession(*platform, pictures, queue);
    ASSERT_TRUE(pictures.waitFor(4));
    // Room for ten more pictures at 5 ms each, so finding exactly four shows that "frames" ended
    // the delivery and not the stop.
    std::this_thread::sleep_for(50ms);
    session->stopRunning();
    // The queue is serial, so this empty task runs after the deliveries already queued, and its
    // return means they are done.
    queue.sync([] {});

    auto delivered = pictures.items();
    ASSERT_EQ(delivered.size(), 4u);
    // Paced in real time: four pictures at 200 fps span at least three intervals.
    EXPECT_GE(delivered.back().at - started, 14ms);
    for (const auto& picture : delivered) {
        ASSERT_TRUE(picture.image);
        const auto& image = *picture.image;
        ASSERT_EQ(image.width(), 16);
        ASSERT_EQ(image.height(), 8);
        // Rows may be padded, so the stride is at least 64 bytes here, and pixels are addressed
        // through bytesPerRow rather than the width.
        ASSERT_GE(image.bytesPerRow(), 16 * 4);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const std::uint8_t* pixel = image.bgra() + y * image.bytesPerRow() + x * 4;
                // The scenario gives the color as red, green, blue, while the bytes lie as blue,
                // green, red, alpha: [10, 20, 30] becomes 30, 20, 10 and an opaque 255. The extra
                // parentheses keep the macro from splitting the braces at their commas.
                ASSERT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2], pixel[3]}), (std::vector<int>{30, 20, 10, 255}))
                    << x << "," << y;
            }
    }
}

TEST(FakeCapture, CameraDeliversNothingOnceStopped)
{
    // Without "frames" the camera keeps delivering until it is stopped, which is what this test
    // needs.
    auto platform = fake(R"({ "cameras": [ { "id": "cam", "width": 4, "height": 4, "fps": 500 } ] })");
    Pictures pictures;
    media::SerialQueue queue("fake.camera.test");
    auto session = startSession(*platform, pictures, queue);
    // Shows that pictures were really flowing; otherwise a count that stands still would prove
    // nothing.
    ASSERT_TRUE(pictures.waitFor(3));
    session->stopRunning();
    queue.sync([] {}); // what was queued before the stop
    // Counted only after the queue is drained. A picture queued before the stop but delivered
    // later would otherwise look like one sent after it.
    auto count = pictures.items().size();
    // At 500 fps this is time for about fifteen pictures, had the camera gone on.
    std::this_thread::sleep_for(30ms);
    queue.sync([] {});
    EXPECT_EQ(pictures.items().size(), count);
}

// Sample `channel` of `frame` in a buffer of `frames` frames and `channels` channels.
double decode(const Sound& sound, const std::string& format, std::size_t frames, std::size_t channels,
              std::size_t frame, std::size_t channel)
{
    const std::uint8_t* bytes = sound.bytes.data();
    if (format == "s16le") {
        const std::uint8_t* at = bytes + (frame * channels + channel) * 2;
        // The two bytes are joined as an int and then narrowed, which restores the sign: 0x00,
        // 0xC0 gives 49152, which becomes -16384 and so about -0.5. Dividing by 32767 maps the
        // largest positive sample to 1.0.
        return static_cast<std::int16_t>(at[0] | at[1] << 8) / 32767.0;
    }
    // Planar data holds all of channel 0 and then all of channel 1; otherwise the channels
    // alternate. With 8 frames and 2 channels, frame 3 of channel 1 is sample 11 when planar and
    // sample 7 when interleaved.
    std::size_t index = format == "f32planar" ? channel * frames + frame : frame * channels + channel;
    const std::uint8_t* at = bytes + index * 4;
    // Built up byte by byte, so the result doesn't depend on the host's byte order. The top byte
    // is widened first, so that shifting it by 24 doesn't reach the sign bit of an int.
    std::uint32_t value = format == "f32be" ? std::uint32_t(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3]
                                            : std::uint32_t(at[3]) << 24 | at[2] << 16 | at[1] << 8 | at[0];
    return std::bit_cast<float>(value);
}

TEST(FakeCapture, MicrophoneDeliversTheScriptedFormat)
{
    struct Case {
        const char* format;
        std::uint32_t flags;
        std::uint32_t bits;
        // Interleaved frames span both channels, 2 * 4 = 8 bytes for floats and 2 * 2 = 4 for
        // 16-bit samples.
        std::uint32_t bytesPerFrame;
        // For 16-bit samples one step of the integer scale, which leaves room for rounding; floats
        // have to match far more closely.
        double tolerance;
    } cases[] = {
        {"f32le", media::kAudioFormatFlagIsFloat, 32, 8, 1e-6},
        {"f32be", media::kAudioFormatFlagIsFloat | media::kAudioFormatFlagIsBigEndian, 32, 8, 1e-6},
        {"s16le", 0x4, 16, 4, 1.0 / 32767},
        // Non-interleaved: the description is of one channel's plane, as in Core Audio.
        {"f32planar", media::kAudioFormatFlagIsFloat | media::kAudioFormatFlagIsNonInterleaved, 32, 4, 1e-6},
    };
    // These repeat bufferFrames, channels and buffers from the scenario text below and must change
    // together with it.
    constexpr std::size_t frames = 8, channels = 2, buffers = 3;
    for (const auto& c : cases) {
        auto platform = fake(std::string(R"({ "microphones": [ { "id": "mic", "rate": 8000, "channels": 2,
                                "bufferFrames": 8, "tone": 1000, "amplitude": 0.5, "buffers": 3, "format": ")") +
                             c.format + R"(" } ] })");
        Sounds sounds;
        media::SerialQueue queue("fake.microphone.test");
        auto session = startSession(*platform, sounds, queue);
        ASSERT_TRUE(sounds.waitFor(buffers)) << c.format;
        std::this_thread::sleep_for(20ms); // twenty more buffer intervals: nothing more comes
        session->stopRunning();
        queue.sync([] {});

        auto delivered = sounds.items();
        ASSERT_EQ(delivered.size(), buffers) << c.format;
        for (std::size_t b = 0; b < buffers; ++b) {
            const Sound& sound = delivered[b];
            ASSERT_TRUE(sound.description) << c.format;
            EXPECT_EQ(sound.description->sampleRate, 8000.0) << c.format;
            EXPECT_EQ(sound.description->formatID, media::kAudioFormatLinearPCM) << c.format;
            EXPECT_EQ(sound.description->formatFlags, c.flags) << c.format;
            EXPECT_EQ(sound.description->channelsPerFrame, channels) << c.format;
            EXPECT_EQ(sound.description->bitsPerChannel, c.bits) << c.format;
            EXPECT_EQ(sound.description->bytesPerFrame, c.bytesPerFrame) << c.format;
            EXPECT_TRUE(sound.hasData) << c.format;
            // The data covers both channels in every format: 8 * 2 * 32 / 8 = 64 bytes for floats,
            // planar ones included, and 32 bytes for 16-bit samples.
            ASSERT_EQ(sound.bytes.size(), frames * channels * c.bits / 8) << c.format;
            // 1000 Hz at 8000 Hz is an eighth of a turn per frame; the phase runs on across buffers.
            for (std::size_t i = 0; i < frames; ++i)
                for (std::size_t channel = 0; channel < channels; ++channel) {
                    // The angle follows from the frame's number since the start, not within its
                    // buffer. Frame 2 is a quarter turn, so it holds the peak, 0.5 * 1. Both
                    // channels are expected to carry the same tone.
                    double expected = 0.5 * std::sin(std::numbers::pi / 4 * double(b * frames + i));
                    EXPECT_NEAR(decode(sound, c.format, frames, channels, i, channel), expected, c.tolerance)
                        << c.format << " buffer " << b << " frame " << i << " channel " << channel;
                }
        }
    }
}

TEST(FakeCapture, MicrophoneSilenceAndEmptyBuffers)
{
    struct Case {
        const char* microphone;
        // Bytes per buffer: 16 frames of 2 bytes make 32, so a microphone that names no channels
        // has one.
        std::size_t length;
    } cases[] = {
        {R"("tone": 0, "format": "s16le", "bufferFrames": 16, "buffers": 2)", 32},
        {R"("bufferFrames": 0, "buffers": 2)", 0},
    };
    for (const auto& c : cases) {
        auto platform = fake(std::string(R"({ "microphones": [ { "id": "mic", )") + c.microphone + "} ] }");
        Sounds sounds;
        media::SerialQueue queue("fake.microphone.test");
        auto session = startSession(*platform, sounds, queue);
        ASSERT_TRUE(sounds.waitFor(2)) << c.microphone;
        session->stopRunning();
        queue.sync([] {});
        for (const Sound& sound : sounds.items()) {
            EXPECT_TRUE(sound.description) << c.microphone;
            EXPECT_TRUE(sound.hasData) << c.microphone;
            // Comparing with a zero-filled vector checks length and silence at once. A buffer of
            // no frames must still arrive, with a description and a data buffer of length zero.
            EXPECT_EQ(sound.bytes, std::vector<std::uint8_t>(c.length)) << c.microphone;
        }
    }
}

// Waits for the session's runtime error.
class RuntimeError {
public:
    explicit RuntimeError(media::CaptureSession& session)
    {
        // Captures shares of the state and the semaphore instead of `this`. The tests declare this
        // object after the session, so it is destroyed first, and the session may still hold the
        // handler then.
        session.setRuntimeErrorHandler([state = state_, done = done_](const std::optional<std::string>& error) {
            state->error = error;
            state->at = Clock::now();
            done.signal();
        });
    }
    bool waitFor(std::chrono::milliseconds timeout) const { return done_.wait(timeout); }
    // Read this and at() only after waitFor has returned true; before that the handler may still
    // be writing on another thread.
    const std::optional<std::string>& error() const { return state_->error; }
    Clock::time_point at() const { return state_->at; }

private:
    struct State {
        // Empty both before any error and after an error without a message, so only the semaphore
        // tells whether one was posted.
        std::optional<std::string> error;
        Clock::time_point at;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    media::Semaphore done_;
};

TEST(FakeCapture, CameraSessionPostsTheScriptedRuntimeError)
{
    struct Case {
        const char* error; // the scenario's "runtimeError" part
        std::optional<std::string> expected;
    } cases[] = {
        {R"(, "runtimeError": "Camera was unplugged")", "Camera was unplugged"},
        {R"(, "runtimeError": null)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The delay alone triggers the error. With the message null or left out, the handler is
        // still called, but with nullopt.
        auto platform = fake(std::string(R"({ "cameras": [ { "id": "cam", "width": 2, "height": 2, "fps": 100 } ],
                                              "runtimeErrorAfterMs": 30)") +
                             c.error + "}");
        auto session = platform->makeSession();
        // Installed before the session starts, so that the error can't come ahead of its handler.
        RuntimeError failure(*session);
        auto started = Clock::now();
        // No output is added: the error comes from the running camera and doesn't need a sample to
        // be delivered.
        session->addInput(platform->makeDeviceInput(device(*platform, MediaType::video)));
        session->startRunning();
        ASSERT_TRUE(failure.waitFor(2s)) << c.error;
        EXPECT_EQ(failure.error(), c.expected) << c.error;
        EXPECT_GE(failure.at() - started, 30ms) << c.error;
        session->stopRunning();
    }
}

TEST(FakeCapture, RuntimeErrorOnlyForRunningCameraSessions)
{
    auto platform = fake(R"({ "cameras": [ { "id": "cam", "width": 2, "height": 2 } ],
                              "microphones": [ { "id": "mic", "bufferFrames": 48 } ],
                              "runtimeErrorAfterMs": 20, "runtimeError": "gone" })");
    // A microphone session does not fail; a camera session stopped before the time does not.
    for (MediaType type : {MediaType::audio, MediaType::video}) {
        auto session = platform->makeSession();
        RuntimeError failure(*session);
        session->addInput(platform->makeDeviceInput(device(*platform, type)));
        session->startRunning();
        // Stops at once, well within the 20 ms delay. The wait below lasts three times that delay,
        // so an error that was still pending would show up.
        if (type == MediaType::video)
            session->stopRunning();
        EXPECT_FALSE(failure.waitFor(60ms));
        // For the camera this is a second stop, so stopRunning is also called here on a session
        // that has already stopped.
        session->stopRunning();
    }
}

TEST(FakeCapture, RuntimeErrorHandlerMayStopItsSession)
{
    auto platform = fake(R"({ "cameras": [ { "id": "cam", "width": 2, "height": 2 } ], "runtimeErrorAfterMs": 5 })");
    auto session = platform->makeSession();
    media::Semaphore stopped;
    // The session is captured by reference, so the variable must stay alive and set until the
    // handler has used it; the test waits for the semaphore before it resets the pointer.
    session->setRuntimeErrorHandler([&session, stopped](const std::optional<std::string>&) {
        // A stop that waited here for the camera's thread to finish would be waiting for itself
        // and never return.
        session->stopRunning(); // on the camera's own thread
        stopped.signal();
    });
    session->addInput(platform->makeDeviceInput(device(*platform, MediaType::video)));
    session->startRunning();
    ASSERT_TRUE(stopped.wait(2s));
    // The signal is sent from inside the handler, so the camera's thread may still be on its way
    // out of it when the session is destroyed here.
    session.reset();
}

} // namespace
