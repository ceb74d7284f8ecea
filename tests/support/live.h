#pragma once

// Programs driven live: the test writes their input as it goes and acts on what they report,
// at chosen moments (a signal, a kill, a parent that dies).

#include "media/mutex.h"
#include "media/unique_fd.h"
#include "support/process.h"

#include <chrono>
#include <optional>
#include <thread>

#include <sys/types.h>

namespace testing_support {

// Standard output and error of a running program, collected on a thread of their own.
class OutputCollector {
public:
    OutputCollector(media::UniqueFd out, media::UniqueFd err);
    ~OutputCollector();

    // Waits up to `timeout` until standard output holds `text`.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout);
    // Waits for the end of both streams and returns them.
    Outcome finish();
    std::string output() const;

private:
    void collect(media::UniqueFd out, media::UniqueFd err);

    mutable media::Mutex mutex_;
    media::ConditionVariable changed_;
    Outcome outcome_ GUARDED_BY(mutex_);
    bool ended_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

// Starts `program` with `input` as its standard input (none: standard input closed) and
// `output` as its standard output, `environment` entries added to this process's environment;
// the test keeps its own descriptors (which it marks close-on-exec) and waits for the child
// itself (exitStatusWithin). Returns the child's pid.
pid_t startWithDescriptors(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, std::optional<int> input, int output);

// A program started with a pipe on its standard input.
class LiveProgram {
public:
    LiveProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {});
    // Kills the program if it still runs.
    ~LiveProgram();

    pid_t pid() const { return pid_; }
    // Writes to standard input; false once the program stopped reading.
    bool send(const Bytes& bytes);
    void closeInput();
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) { return output_->waitFor(text, timeout); }
    // Waits for the exit; the input stays open unless closed before.
    Outcome wait();

private:
    pid_t pid_ = -1;
    media::UniqueFd input_;
    bool reaped_ = false;
    std::unique_ptr<OutputCollector> output_;
};

// The recorder started by a parent of its own, a forked child of the test that does nothing
// but start it and pass the test's bytes on, so that the test can kill the parent alone. The
// test becomes the recorder's subreaper, so it can still wait for it.
class ParentedRecorder {
public:
    // `holdInput`: the test itself writes the recorder's input pipe and keeps it open when the
    // parent dies (a helper that inherited the pipe); otherwise the parent alone holds it, so
    // its death closes the pipe.
    ParentedRecorder(const std::filesystem::path& program, const std::vector<std::string>& environment,
                     bool holdInput);
    ~ParentedRecorder();

    pid_t recorder() const { return recorder_; }
    bool send(const Bytes& bytes);
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) { return output_->waitFor(text, timeout); }
    // SIGKILL to the parent.
    void killParent();
    // Waits for the recorder's exit.
    Outcome wait();

private:
    pid_t parent_ = -1;
    pid_t recorder_ = -1;
    media::UniqueFd input_;
    bool reaped_ = false;
    std::unique_ptr<OutputCollector> output_;
};

} // namespace testing_support
