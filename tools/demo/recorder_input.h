#pragma once

// Writing to the recorder: the configuration, the packets, and the tone sent as presentation audio.

#include "demo/common.h"
#include "demo/frames.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>

namespace demo {

// Writes every piece, resuming after short writes. False with errno set on failure.
bool writeAll(int fd, std::span<iovec> pieces);

iovec piece(std::span<const std::uint8_t> bytes);

template <typename Value>
void putLittle(std::uint8_t* into, Value value)
{
    std::memcpy(into, &value, sizeof value);
}

class PacketWriter {
public:
    explicit PacketWriter(int fd) : fd_(fd) {}

    bool configuration(const std::string& json)
    {
        std::array<std::uint8_t, 4> length{};
        putLittle(length.data(), static_cast<std::uint32_t>(json.size()));
        std::span<const std::uint8_t> text{reinterpret_cast<const std::uint8_t*>(json.data()), json.size()};
        std::array<iovec, 2> pieces{piece(length), piece(text)};
        return send(pieces);
    }

    // The payload goes out from the caller's buffer: a 4K frame is never copied. With a file
    // slice holding the same bytes, they are spliced from there instead.
    bool packet(PacketType type, std::uint64_t timestamp, std::span<const std::uint8_t> payload = {},
                std::optional<FileSlice> source = std::nullopt)
    {
        std::array<std::uint8_t, kHeaderSize> header{};
        header[0] = type;
        putLittle(header.data() + 1, timestamp);
        putLittle(header.data() + 9, static_cast<std::uint32_t>(payload.size()));
        if (source && splicing_) {
            std::array<iovec, 1> pieces{piece(header)};
            return send(pieces) && splice(*source, payload);
        }
        std::array<iovec, 2> pieces{piece(header), piece(payload)};
        return send(pieces);
    }

    // Why the last write failed; empty while all went well.
    const std::string& error() const { return error_; }

private:
    bool send(std::span<iovec> pieces)
    {
        if (!error_.empty())
            return false;
        if (writeAll(fd_, pieces))
            return true;
        return failed();
    }

    // Falls back to writing for good where the file system cannot splice.
    bool splice(FileSlice source, std::span<const std::uint8_t> payload)
    {
        std::size_t done = 0;
        while (done < payload.size()) {
            ssize_t moved = ::splice(source.fd, &source.offset, fd_, nullptr, payload.size() - done, SPLICE_F_MORE);
            if (moved < 0 && errno == EINTR)
                continue;
            if (moved < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) {
                splicing_ = false;
                std::array<iovec, 1> pieces{piece(payload)};
                return send(pieces);
            }
            if (moved <= 0) {
                if (moved == 0)
                    errno = EIO; // the file shrank under us
                return failed();
            }
            done += static_cast<std::size_t>(moved);
        }
        return true;
    }

    bool failed()
    {
        error_ = errno == EPIPE ? "the recorder closed its input"
                                : "writing to the recorder failed: " + systemMessage(errno);
        return false;
    }

    int fd_;
    bool splicing_ = true;
    std::string error_;
};

// A continuous sine; its sample count is also the audio's position on the timeline.
class Tone {
public:
    std::int64_t position() const { return position_; }

    // The payload of an audio packet with the next `frames` sample frames.
    std::span<const std::uint8_t> next(std::int64_t frames)
    {
        payload_.resize(8 + static_cast<std::size_t>(frames) * kChannels * sizeof(float));
        putLittle(payload_.data(), static_cast<std::uint32_t>(kSampleRate));
        putLittle(payload_.data() + 4, kChannels);
        std::uint8_t* out = payload_.data() + 8;
        for (std::int64_t i = 0; i < frames; ++i, ++position_) {
            // 440 Hz repeats exactly every second, so the phase stays precise over long runs.
            double phase = 2 * std::numbers::pi * kToneHz * static_cast<double>(position_ % kSampleRate) / kSampleRate;
            auto sample = static_cast<float>(kToneAmplitude * std::sin(phase));
            for (std::uint32_t channel = 0; channel < kChannels; ++channel, out += sizeof(float))
                putLittle(out, sample);
        }
        return payload_;
    }

private:
    std::int64_t position_ = 0;
    std::vector<std::uint8_t> payload_;
};

} // namespace demo
