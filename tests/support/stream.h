/*
 * Assembles a control stream in memory, and makes plain pixel buffers that can serve as frame
 * payloads. The writing calls append to one shared buffer and return the object, so the order of
 * chained calls is the order of the bytes. Nothing checks that order or the values, so malformed
 * streams can be built as well as valid ones.
 */
#pragma once

// Builds control streams byte by byte, as the parent application writes them.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

class Stream {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Has a length but no type byte, so only its place at the start tells it from a packet.
    Stream& configuration(const std::string& json)
    {
        u32(static_cast<std::uint32_t>(json.size()));
        bytes_.insert(bytes_.end(), json.begin(), json.end());
        return *this;
    }
    Stream& packet(std::uint8_t type, std::uint64_t timestamp, const Bytes& payload = {})
    {
        header(type, timestamp, static_cast<std::uint32_t>(payload.size()));
        bytes_.insert(bytes_.end(), payload.begin(), payload.end());
        return *this;
    }
    // Appends 13 bytes and no payload, so the declared length may differ from what raw() adds
    // next.
    Stream& header(std::uint8_t type, std::uint64_t timestamp, std::uint32_t length)
    {
        bytes_.push_back(type);
        u64(timestamp);
        u32(length);
        return *this;
    }
    Stream& frame(std::uint64_t timestamp, const Bytes& rgba) { return packet(1, timestamp, rgba); }
    Stream& audio(std::uint64_t timestamp, std::uint32_t rate, std::uint32_t channels, const std::vector<float>& samples)
    {
        Bytes block;
        put(block, rate, 4);
        put(block, channels, 4);
        std::size_t at = block.size();
        block.resize(at + samples.size() * 4);
        // Samples keep the host's byte order, while put() fixes that of the two integers before
        // them.
        std::memcpy(block.data() + at, samples.data(), samples.size() * 4);
        return packet(2, timestamp, block);
    }
    Stream& pause() { return packet(3, 0); }
    Stream& resume() { return packet(4, 0); }
    Stream& stop() { return packet(5, 0); }
    Stream& raw(const Bytes& more)
    {
        bytes_.insert(bytes_.end(), more.begin(), more.end());
        return *this;
    }
    Stream& u32(std::uint32_t v) { return put(bytes_, v, 4), *this; }
    Stream& u64(std::uint64_t v) { return put(bytes_, v, 8), *this; }

    const Bytes& bytes() const { return bytes_; }

private:
    // Appends the low n bytes, lowest first: 0x0102 with n = 4 gives 02 01 00 00.
    static void put(Bytes& to, std::uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    Bytes bytes_;
};

// A solid-colour RGBA frame.
inline std::vector<std::uint8_t> solidFrame(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    // The cast comes first so that the whole product is computed in size_t, not int.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = 255;
    }
    return rgba;
}

} // namespace testing_support
