#pragma once

// Progress: the recorder's status lines, read as they come and shown on the terminal.

#include "demo/common.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

namespace demo {

// The recorder's progress on the terminal: one line rewritten in place on a tty, plain lines
// otherwise (logs, pipes).
class ProgressView {
public:
    ProgressView(bool enabled, std::int64_t totalFrames)
        : enabled_(enabled), tty_(::isatty(STDERR_FILENO) == 1), totalFrames_(totalFrames)
    {
    }

    void show(const std::string& phase, std::int64_t frames, std::int64_t durationMs)
    {
        if (!enabled_)
            return;
        char numbers[96];
        std::snprintf(numbers, sizeof numbers, "%lld/%lld frames  %.1f s", static_cast<long long>(frames),
                      static_cast<long long>(totalFrames_), static_cast<double>(durationMs) / 1000);
        if (tty_) {
            std::fprintf(stderr, "\r%s  %s  %-10s\x1b[K", bar(frames).c_str(), numbers, phase.c_str());
            open_ = true;
        } else {
            std::fprintf(stderr, "%-10s %s\n", phase.c_str(), numbers);
        }
        std::fflush(stderr);
    }

    // Ends the rewritten line so that what follows starts on a fresh one.
    void close()
    {
        if (open_)
            std::fputc('\n', stderr);
        open_ = false;
    }

private:
    std::string bar(std::int64_t frames) const
    {
        constexpr int kWidth = 30;
        auto filled = static_cast<int>(std::clamp<std::int64_t>(frames * kWidth / totalFrames_, 0, kWidth));
        int percent = static_cast<int>(std::clamp<std::int64_t>(frames * 100 / totalFrames_, 0, 100));
        char text[8];
        std::snprintf(text, sizeof text, "%3d%%", percent);
        return "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " + text;
    }

    bool enabled_;
    bool tty_;
    std::int64_t totalFrames_;
    bool open_ = false;
};

// What the recorder reported by the time its output ended.
struct Outcome {
    std::optional<nlohmann::json> ready;
    std::string failureLine;
    Clock::time_point readyAt;
};

// Consumes the recorder's status lines on a thread of its own as they arrive, so that the
// recorder never blocks on a full output pipe while we block writing frames to it.
class StatusReader {
public:
    StatusReader(int fd, ProgressView view) : fd_(fd), view_(std::move(view)) {}

    void start() { thread_ = std::thread([this] { run(); }); }

    // The outcome may be read once this returns.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    const Outcome& outcome() const { return outcome_; }

private:
    void run()
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                handle(pending.substr(0, end));
        }
        if (!pending.empty())
            handle(pending);
        view_.close();
    }

    void handle(const std::string& line)
    {
        nlohmann::json status = nlohmann::json::parse(line, nullptr, false);
        if (status.is_discarded() || !status.is_object()) {
            view_.close();
            std::fprintf(stderr, "pellori_demo: unexpected recorder output: %s\n", line.c_str());
            return;
        }
        std::string phase;
        try {
            phase = status.value("phase", std::string());
            frames_ = status.value("frames", frames_);
            durationMs_ = status.value("durationMs", durationMs_);
        } catch (const nlohmann::json::exception&) {
            // A field of the wrong type must not end this thread (and the driver with it).
            view_.close();
            std::fprintf(stderr, "pellori_demo: malformed recorder status: %s\n", line.c_str());
            return;
        }
        if (phase == "failed") {
            outcome_.failureLine = line;
            failed_.store(true, std::memory_order_relaxed);
            return;
        }
        if (phase == "ready") {
            outcome_.ready = status;
            outcome_.readyAt = Clock::now();
        }
        view_.show(phase, frames_, durationMs_);
    }

    int fd_;
    ProgressView view_;
    std::thread thread_;
    std::atomic<bool> failed_{false};
    std::int64_t frames_ = 0;
    std::int64_t durationMs_ = 0;
    Outcome outcome_;
};

} // namespace demo
