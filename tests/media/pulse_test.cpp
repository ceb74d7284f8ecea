// The PulseAudio microphones against a real sound server (tools/dev.sh test starts one).
// Sources are FIFO-fed pipe sources loaded per test, so known samples can be recorded.

#include "media/capture_backend.h"
#include "media/linux/capture/linux_capture.h"
#include "media/linux/capture/pulse_backend.h"
#include "media/mutex.h"
#include "media/platform_error.h"
#include "media/unique_fd.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using media::AuthorizationStatus;
using media::CaptureDevice;
using media::DeviceBackend;
using media::PlatformError;
using testing_support::TempDir;

// An upper limit only: the waits return as soon as their condition holds, so a passing test does
// not spend it.
constexpr auto kDeadline = std::chrono::seconds(5);

using testing_support::CommandResult;
using testing_support::shell;

// pactl's standard output; fails the test when pactl does.
std::string pactl(const std::string& arguments)
{
    // Standard error is merged in so that a failure message carries pactl's own complaint.
    CommandResult result = shell("pactl " + arguments + " 2>&1");
    EXPECT_EQ(result.status, 0) << "pactl " << arguments << ": " << result.out;
    return result.out;
}

nlohmann::json serverSources() { return nlohmann::json::parse(pactl("-f json list sources")); }

bool isMonitor(const nlohmann::json& source)
{
    // A source without the property counts as no monitor, as value() then gives the empty string.
    return source["properties"].value("device.class", "") == "monitor";
}

std::string trimmed(std::string text)
{
    // The cast matters: std::isspace is undefined for negative values, which a plain char holds
    // for the bytes of non-ASCII text.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// Why the tests cannot reach a sound server; empty when one answers.
std::string unreachableServer()
{
    CommandResult info = shell("pactl info 2>&1");
    if (info.status == 0)
        return {};
    std::string reason = trimmed(info.out);
    // pactl may answer over several lines; the skip message keeps them on one.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    return "no PulseAudio server answers (pactl info: " + reason + ")";
}

// Must stand directly in a test's body: GTEST_SKIP returns from the function it is in, so from a
// helper it would not end the test. The caller's semicolon completes the statement.
#define REQUIRE_SOUND_SERVER()                                                                                         \
    if (const std::string why = unreachableServer(); !why.empty())                                                     \
    GTEST_SKIP() << why

std::string uniqueName(const std::string& stem)
{
    // The process id separates test processes that share one server, the counter the names made
    // within a process.
    static int made = 0;
    return "pellori_" + stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
}

// A module loaded into the server for the test and unloaded with it.
class Module {
public:
    // pactl prints the new module's index followed by a newline; the index is kept as text because
    // it only goes back into a pactl command line.
    explicit Module(const std::string& arguments) : index_(trimmed(pactl("load-module " + arguments))) {}
    ~Module() { unload(); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    void unload()
    {
        // The exchange empties the index as it is used, so the destructor does nothing after an
        // explicit unload() and the module is never unloaded twice.
        if (!index_.empty())
            pactl("unload-module " + std::exchange(index_, {}));
    }

private:
    std::string index_;
};

// Starts with a space so that it can be appended to other module arguments. For the description
// Mic, the server sees source_properties="device.description='Mic'" once the shell has removed the
// outer quotes, so the description itself must hold no quotes.
std::string described(const std::string& description)
{
    // The server's argument parser takes a quoted value; the shell needs its own quotes around it.
    return " \"source_properties=\\\"device.description='" + description + "'\\\"\"";
}

// A source that plays what the test writes into its FIFO.
class PipeSource {
public:
    // The format is that of the floats in memory, one channel at 48 kHz, so play() can write its
    // samples as raw bytes. It is also the format expectFloatMono48k() expects of the recording.
    PipeSource()
        : module_("module-pipe-source source_name=" + name_ + " file=" + fifo()
                  + " format=float32le rate=48000 channels=1" + described(description_))
    {
    }

    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    void unload() { module_.unload(); }

    // The server holds the FIFO open, so opening it for writing never blocks.
    void play(const std::vector<float>& samples) const
    {
        // The local variable hides the method of the same name even in its own initialiser, hence
        // the this->.
        const media::UniqueFd fifo(::open(this->fifo().c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fifo.isValid()) << std::strerror(errno);
        // The descriptor is a blocking one, so a write larger than the pipe's buffer waits for the
        // server to read. Half a second of samples is 24,000 × 4 = 96,000 bytes, more than the 64
        // KiB a Linux pipe holds by default.
        testing_support::writeAll(fifo.get(), reinterpret_cast<const std::uint8_t*>(samples.data()),
                                  samples.size() * sizeof(float));
    }

private:
    std::string fifo() const { return (dir_ / "microphone.fifo").string(); }

    // The order of these members matters: the module's arguments are built from the directory, the
    // name and the description, so they come first. Destruction runs the other way and unloads the
    // module before the directory that holds its FIFO goes.
    TempDir dir_;
    std::string name_ = uniqueName("mic");
    std::string description_ = "Pellori Desk Microphone";
    Module module_;
};

// A native-protocol listener on a loopback TCP port of the same server, for a client of its
// own that can be refused or cut off without touching the other tests' connections.
class TcpListener {
public:
    explicit TcpListener(const std::string& authentication)
        : port_(freePort()),
          module_("module-native-protocol-tcp listen=127.0.0.1 port=" + std::to_string(port_) + " " + authentication)
    {
    }

    std::string server() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
    void unload() { module_.unload(); }

private:
    // Binding to port 0, which the zeroed address asks for, lets the kernel choose a free port,
    // and getsockname() reads it back. The socket is closed on return, which leaves the port for
    // the server's module to bind.
    static int freePort()
    {
        const media::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int fd = socket.get();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    // Declared before the module, whose arguments contain the port.
    int port_;
    Module module_;
};

// Serialises the tests of every process on this machine that change the same server state.
class MachineWideLock {
public:
    // flock() waits until the other holders have closed their descriptors. The lock needs no
    // explicit release: the kernel drops it with the descriptor, even when a test process dies.
    explicit MachineWideLock(const char* path) : fd_(::open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0666))
    {
        if (fd_.isValid())
            ::flock(fd_.get(), LOCK_EX);
    }

private:
    media::UniqueFd fd_;
};

// Asks the backend for its list on each call, so a null result after an unload shows that the
// source has left the list.
std::shared_ptr<CaptureDevice> findDevice(DeviceBackend& backend, const std::string& name)
{
    for (auto& device : backend.devices())
        if (device->uniqueID() == name)
            return device;
    return nullptr;
}

// A device by name only, as a recording configuration names one.
class NamedMicrophone final : public CaptureDevice {
public:
    // Says it is not connected, yet the tests expect the server's own error from opening it:
    // open() has to go by the name and ask the server, not stop at this answer.
    explicit NamedMicrophone(std::string name) : name_(std::move(name)) {}
    media::MediaType mediaType() const override { return media::MediaType::audio; }
    std::string uniqueID() const override { return name_; }
    std::string localizedName() const override { return name_; }
    bool isConnected() const override { return false; }

private:
    std::string name_;
};

// Returns the error's text, or a marker that matches no expected error when the device opens. The
// opened input is dropped at once. Exceptions of another type pass through and fail the test.
std::string openError(DeviceBackend& backend, const std::shared_ptr<CaptureDevice>& device)
{
    try {
        backend.open(device);
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), "PulseAudio");
        return error.description();
    }
    return "(opened)";
}

// What the audio output delivered, kept on the output's queue.
class Recording final : public media::AudioDataOutputDelegate {
public:
    // Both times are compared as durations on the steady clock: `captured` is the buffer's own
    // date, `delivered` the moment the delegate was called.
    struct Buffer {
        std::optional<media::AudioStreamDescription> description;
        std::size_t bytes;
        bool copied;
        std::optional<std::chrono::nanoseconds> captured;
        std::chrono::nanoseconds delivered;
    };

    void captureOutput(const media::AudioSampleBuffer& buffer) override
    {
        // The buffer is read before the lock is taken, so a waiting test thread is held up only
        // while the results are stored.
        std::vector<std::uint8_t> bytes(buffer.dataLength());
        const int copied = buffer.copyDataBytes(0, bytes.size(), bytes.data());
        media::MutexLock lock(mutex_);
        buffers_.push_back({buffer.streamDescription(), bytes.size(), buffer.hasDataBuffer() && copied == 0,
                            buffer.presentationTime(), std::chrono::steady_clock::now().time_since_epoch()});
        // One channel makes a frame one float: 3840 bytes are 960 frames. memcpy turns the bytes
        // into floats without breaking the aliasing rules.
        const std::size_t frames = bytes.size() / sizeof(float);
        const std::size_t at = samples_.size();
        samples_.resize(at + frames);
        std::memcpy(samples_.data() + at, bytes.data(), frames * sizeof(float));
        changed_.notify_all();
    }

    // The samples from the first one that is not silence, once there are `count` of them.
    std::optional<std::vector<float>> waitForSound(std::size_t count)
    {
        media::UniqueMutexLock lock(mutex_);
        std::optional<std::vector<float>> sound;
        // Each wake-up searches from the beginning again, as the silence before the sound may
        // still have been growing. With 480 zeros recorded first and a count of 960, it holds once
        // 1440 samples are there. The result is copied inside the predicate, under the lock; on a
        // timeout it stays empty.
        changed_.wait_for(lock, kDeadline, [&]() REQUIRES(mutex_) {
            auto first = std::find_if(samples_.begin(), samples_.end(), [](float sample) { return sample != 0; });
            if (samples_.end() - first < static_cast<std::ptrdiff_t>(count))
                return false;
            sound.emplace(first, first + static_cast<std::ptrdiff_t>(count));
            return true;
        });
        return sound;
    }

    std::vector<Buffer> buffers() const
    {
        // Hands out a copy, so the caller can go through the buffers without holding the lock.
        media::MutexLock lock(mutex_);
        return buffers_;
    }

private:
    mutable media::Mutex mutex_;
    media::ConditionVariable changed_;
    std::vector<Buffer> buffers_ GUARDED_BY(mutex_);
    std::vector<float> samples_ GUARDED_BY(mutex_);
};

// The runtime errors a session posted.
class RuntimeErrors {
public:
    void post(const std::optional<std::string>& error)
    {
        media::MutexLock lock(mutex_);
        errors_.push_back(error);
        posted_.notify_all();
    }
    // Returns at the first error. Whether more followed is for the caller to check with errors()
    // once the session has stopped.
    bool waitForOne()
    {
        media::UniqueMutexLock lock(mutex_);
        // Clang's thread safety analysis does not carry the held lock into a lambda, so the lambda
        // states it itself.
        return posted_.wait_for(lock, kDeadline, [&]() REQUIRES(mutex_) { return !errors_.empty(); });
    }
    std::vector<std::optional<std::string>> errors() const
    {
        media::MutexLock lock(mutex_);
        return errors_;
    }

private:
    mutable media::Mutex mutex_;
    media::ConditionVariable posted_;
    std::vector<std::optional<std::string>> errors_ GUARDED_BY(mutex_);
};

// A session recording one microphone into an audio output, as the recorder runs one.
class MicrophoneSession {
public:
    // Opens the device here but starts nothing, which leaves a gap between open and start that a
    // test can use. Delegate and error handler are in place before start(), so nothing early is
    // missed. The handler keeps `this`, so the object must stay where it is.
    MicrophoneSession(DeviceBackend& backend, const std::shared_ptr<CaptureDevice>& device)
    {
        output_->setSampleBufferDelegate(&recording, &queue_);
        session_->addInput(backend.open(device));
        session_->addOutput(output_);
        session_->setRuntimeErrorHandler([this](const std::optional<std::string>& error) { errors.post(error); });
    }
    ~MicrophoneSession() { stop(); }

    void start() { session_->startRunning(); }
    void stop()
    {
        // Stop first, then run an empty job on the delivery queue: it returns only after the
        // buffers queued before it, so none reaches the recording afterwards. The destructor calls
        // this again after a test's own stop().
        session_->stopRunning();
        queue_.sync([] {});
    }

    // Declared before the queue, the output and the session, which are therefore destroyed first,
    // while what their callbacks write to still exists.
    Recording recording;
    RuntimeErrors errors;

private:
    media::SerialQueue queue_{"pulse-test"};
    std::shared_ptr<media::BasicAudioDataOutput> output_ = std::make_shared<media::BasicAudioDataOutput>();
    std::unique_ptr<media::CaptureSession> session_ = media::makeBasicCaptureSession();
};

// Distinct, never silent, exactly representable.
std::vector<float> knownSamples(std::size_t count)
{
    // Starts -1/4096, 2/4096, -3/4096 and reaches at most 4000/4096, below full scale. Dividing by
    // a power of two keeps each value exact, so recordings can be compared for equality. The
    // pattern repeats after 4000 samples, which is not a multiple of a buffer's 960, so a lost
    // buffer shows.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>((i % 4000) + 1) / 4096.0f * (i % 2 ? 1.0f : -1.0f);
    return samples;
}

TEST(PulseMicrophones, ListsTheServersSourcesButNotItsMonitors)
{
    // Comes before the pipe source, whose pactl call would fail the test instead of skipping it
    // when no server answers.
    REQUIRE_SOUND_SERVER();
    PipeSource mic;
    auto backend = media::makePulseBackend();
    EXPECT_EQ(backend->authorizationStatus(), AuthorizationStatus::authorized);

    // Two separate snapshots: a source loaded or unloaded by another test in between appears in
    // one of them only.
    const auto devices = backend->devices();
    const nlohmann::json sources = serverSources();
    std::vector<std::string> listed;
    for (const auto& device : devices) {
        EXPECT_EQ(device->mediaType(), media::MediaType::audio);
        listed.push_back(device->uniqueID());
    }
    // Other tests may load sources meanwhile: the order is compared over the names both saw.
    std::vector<std::string> expected;
    for (const auto& source : sources) {
        const std::string name = source["name"];
        const bool seen = std::find(listed.begin(), listed.end(), name) != listed.end();
        if (isMonitor(source))
            EXPECT_FALSE(seen) << "monitor listed: " << name;
        else if (seen)
            expected.push_back(name);
    }
    // Drops the names that only the backend saw. What remains on both sides is the same set, so
    // the comparison is about order alone; the test's own source is looked up by itself below.
    std::erase_if(listed, [&](const std::string& name) {
        return std::find(expected.begin(), expected.end(), name) == expected.end();
    });
    EXPECT_EQ(listed, expected);

    auto device = findDevice(*backend, mic.name());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->localizedName(), mic.description());
    EXPECT_TRUE(device->isConnected());

    mic.unload();
    // The same device object as before: it must reflect the server's present state, not the one it
    // was listed with.
    EXPECT_FALSE(device->isConnected());
    EXPECT_EQ(findDevice(*backend, mic.name()), nullptr);
    // Opening a vanished source gives the server's error code, its text and the name asked for.
    EXPECT_EQ(openError(*backend, device), "PulseAudio error 5 (No such entity): " + mic.name());
}

TEST(PulseMicrophones, DefaultIsTheServersDefaultSourceUnlessAMonitor)
{
    REQUIRE_SOUND_SERVER();
    // The default source is the server's, shared with every other test run on this machine.
    MachineWideLock lock("/tmp/pellori-pulse-default-source.lock");
    PipeSource mic;
    // Ends up as the last monitor the server lists. A server without one leaves it empty, and the
    // monitor case is then left out.
    std::string monitor;
    for (const auto& source : serverSources())
        if (isMonitor(source))
            monitor = source["name"];
    // Read under the lock, so it is not a value another run has set for its own test.
    const std::string before = trimmed(pactl("get-default-source"));
    auto backend = media::makePulseBackend();

    struct Case {
        std::string defaultSource;
        std::optional<std::string> expected;
    };
    std::vector<Case> cases{{mic.name(), mic.name()}};
    if (!monitor.empty())
        cases.push_back({monitor, std::nullopt});
    for (const auto& [defaultSource, expected] : cases) {
        SCOPED_TRACE(defaultSource);
        pactl("set-default-source " + defaultSource);
        auto device = backend->defaultDevice();
        // A monitor as the server's default must give no device at all, not some other source in
        // its place.
        if (!expected) {
            EXPECT_EQ(device, nullptr);
            continue;
        }
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->uniqueID(), *expected);
        EXPECT_EQ(device->localizedName(), mic.description());
    }
    // Through shell() rather than pactl(), so that a refusal, for instance because the old default
    // is gone, does not fail the test. The lock is still held here.
    shell("pactl set-default-source " + before + " >/dev/null 2>&1");
}

void expectFloatMono48k(const std::optional<media::AudioStreamDescription>& description)
{
    // An ASSERT rather than an EXPECT, because the lines below dereference the optional; it ends
    // this helper, not the calling test.
    ASSERT_TRUE(description);
    EXPECT_EQ(description->sampleRate, 48'000);
    EXPECT_EQ(description->formatID, media::kAudioFormatLinearPCM);
    EXPECT_EQ(description->formatFlags, media::kAudioFormatFlagIsFloat);
    EXPECT_EQ(description->bytesPerFrame, 4u);
    EXPECT_EQ(description->channelsPerFrame, 1u);
    EXPECT_EQ(description->bitsPerChannel, 32u);
}

TEST(PulseMicrophones, RecordsTheSourcesSamplesUnchangedIn20MsBuffers)
{
    REQUIRE_SOUND_SERVER();
    PipeSource mic;
    auto backend = media::makePulseBackend();
    auto device = findDevice(*backend, mic.name());
    ASSERT_NE(device, nullptr);
    MicrophoneSession session(*backend, device);
    session.start();

    // Half a second at 48 kHz, or 25 buffers of 960 samples.
    const std::vector<float> played = knownSamples(24'000);
    mic.play(played);
    const auto recorded = session.recording.waitForSound(played.size());
    // Stopped before the buffers are examined, so the list is complete and its last entry is the
    // one the stop may have cut short.
    session.stop();
    ASSERT_TRUE(recorded) << "the samples did not arrive";
    EXPECT_EQ(*recorded, played);

    // The pipe source posts blocks of 1024 frames, which the server splits at its 20 ms
    // fragment size; the buffers still hold 20 ms each.
    const auto buffers = session.recording.buffers();
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        SCOPED_TRACE("buffer " + std::to_string(i));
        expectFloatMono48k(buffers[i].description);
        EXPECT_TRUE(buffers[i].copied);
        // Dated on the monotonic clock, near its delivery, 20 ms after the buffer before it:
        // the pipe posts its half second at once, so the dates only follow the stream.
        ASSERT_TRUE(buffers[i].captured);
        // Wide enough for the half second that arrives at once, yet it fails a date taken from
        // another clock, such as the time of day.
        EXPECT_LT(std::chrono::abs(*buffers[i].captured - buffers[i].delivered), std::chrono::seconds(1));
        // The first buffer has none before it and the last may be a short one, so both are left
        // out. The others may be 1 ms off the 20 ms step.
        if (i > 0 && i + 1 < buffers.size()) {
            EXPECT_NEAR((*buffers[i].captured - *buffers[i - 1].captured).count(), 20'000'000, 1'000'000);
        }
        // 20 ms at 48 kHz are 960 frames of 4 bytes, 3840 bytes in all; only the last buffer may
        // hold less.
        if (i + 1 < buffers.size())
            EXPECT_EQ(buffers[i].bytes, 960 * 4u);
        else
            EXPECT_TRUE(buffers[i].bytes > 0 && buffers[i].bytes <= 960 * 4u) << buffers[i].bytes;
    }
    EXPECT_TRUE(session.errors.errors().empty());
}

// How a running recording loses its microphone.
struct Interruption {
    const char* what;
    // True when the loss falls after the device was opened but before the session starts, where
    // there is no sound to wait for.
    bool beforeStart;
    std::function<void(PipeSource& mic, TcpListener& listener)> interrupt;
    std::string error;
};

TEST(PulseMicrophones, LosingTheStreamPostsOneRuntimeError)
{
    REQUIRE_SOUND_SERVER();
    const std::vector<Interruption> interruptions{
        {"source unloaded", false, [](PipeSource& mic, TcpListener&) { mic.unload(); },
         "PulseAudio error 12 (Entity killed)"},
        {"connection lost", false, [](PipeSource&, TcpListener& listener) { listener.unload(); },
         "PulseAudio error 11 (Connection terminated)"},
        {"source gone between open and start", true, [](PipeSource& mic, TcpListener&) { mic.unload(); },
         "PulseAudio error 5 (No such entity)"},
    };
    for (const auto& interruption : interruptions) {
        SCOPED_TRACE(interruption.what);
        // Each case gets its own source and listener, since the interruption uses one of them up.
        PipeSource mic;
        TcpListener listener("auth-anonymous=1");
        // The backend connects through the listener while pactl keeps its usual way to the server,
        // so unloading the listener cuts off this client alone.
        auto backend = media::makePulseBackend(listener.server());
        auto device = findDevice(*backend, mic.name());
        ASSERT_NE(device, nullptr);
        MicrophoneSession session(*backend, device);
        if (interruption.beforeStart) {
            interruption.interrupt(mic, listener);
            session.start();
        } else {
            session.start();
            // Sound that has arrived proves the stream is running; an interruption before that
            // could surface as a failure to start, with another error code.
            mic.play(knownSamples(960));
            ASSERT_TRUE(session.recording.waitForSound(960));
            interruption.interrupt(mic, listener);
        }
        ASSERT_TRUE(session.errors.waitForOne());
        // Stopping comes before the comparison, so an error posted by the stop would count too.
        // Comparing the whole list shows that there was exactly one.
        session.stop();
        EXPECT_EQ(session.errors.errors(), std::vector<std::optional<std::string>>{interruption.error});
    }
}

TEST(PulseMicrophones, ServerThatCannotBeUsed)
{
    struct Case {
        const char* what;
        std::optional<std::string> listenerAuthentication; // nullopt: no server at all
        AuthorizationStatus status;
        std::string openError;
    };
    // A missing server leaves the status authorized, as nobody has refused access; only a server
    // that turns the client away makes it denied.
    const std::vector<Case> cases{
        {"no server at the address", std::nullopt, AuthorizationStatus::authorized,
         "PulseAudio error 6 (Connection refused): pellori_absent"},
        // No anonymous access and no cookie check: every client of this listener is refused.
        {"server refusing every client", "auth-anonymous=0 auth-cookie-enabled=0", AuthorizationStatus::denied,
         "PulseAudio error 1 (Access denied): pellori_absent"},
    };
    for (const auto& [what, listenerAuthentication, status, error] : cases) {
        SCOPED_TRACE(what);
        // A fresh directory with no socket in it, so connecting to the path below it must fail.
        TempDir nowhere;
        std::string server = "unix:" + (nowhere / "native").string();
        // Lives outside the if so that the listener stays loaded until the end of the iteration.
        std::optional<TcpListener> listener;
        if (listenerAuthentication) {
            // Only this case needs a real server, so the one before it has already been checked
            // when the test skips here.
            REQUIRE_SOUND_SERVER();
            server = listener.emplace(*listenerAuthentication).server();
        }
        auto backend = media::makePulseBackend(server);
        EXPECT_EQ(backend->authorizationStatus(), status);
        // Listing and the default device report an unusable server as nothing found; only open()
        // throws, with the reason.
        EXPECT_TRUE(backend->devices().empty());
        EXPECT_EQ(backend->defaultDevice(), nullptr);
        EXPECT_EQ(openError(*backend, std::make_shared<NamedMicrophone>("pellori_absent")), error);
    }
}

} // namespace
