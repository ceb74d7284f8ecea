/*
 * Splits captured output into packets and decodes the JPEG pictures some of them carry, so that
 * tests can check both framing and pixels. A packet is one byte of kind, four bytes of payload
 * length with the lowest first, then the payload. Cut-off output is not an error here: the whole
 * packets are kept and the stream is marked incomplete.
 */
#pragma once

// Reads the preview's packet stream back, as the parent application does.

#include <turbojpeg.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace camera_testing {

struct Packet {
    int kind = 0;
    std::string payload;
};

struct PacketStream {
    std::vector<Packet> packets;
    bool complete = true; // false: the stream ends inside a packet
};

inline PacketStream parsePackets(const std::string& bytes)
{
    PacketStream stream;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 5) {
            stream.complete = false;
            break;
        }
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= std::uint32_t(static_cast<unsigned char>(bytes[at + 1 + i])) << (8 * i);
        // Cannot wrap, since at least 5 bytes are known to be left. With 12 bytes left and a
        // length of 8, only 7 remain and the packet is cut off.
        if (bytes.size() - at - 5 < length) {
            stream.complete = false;
            break;
        }
        stream.packets.push_back({static_cast<unsigned char>(bytes[at]), bytes.substr(at + 5, length)});
        at += 5 + length;
    }
    return stream;
}

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    int subsampling = -1;
    std::vector<std::uint8_t> rgb;
};

// nullopt when the bytes are not one complete JPEG file that TurboJPEG decodes.
inline std::optional<DecodedJpeg> decodeJpeg(const std::string& bytes)
{
    auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t n = bytes.size();
    // The start and end markers are checked by hand so that a cut-off picture or one with bytes
    // after it is refused before decoding.
    if (n < 4 || byte(0) != 0xFF || byte(1) != 0xD8 || byte(n - 2) != 0xFF || byte(n - 1) != 0xD9)
        return std::nullopt;
    tjhandle handle = tjInitDecompress();
    if (!handle)
        return std::nullopt;
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    DecodedJpeg image;
    int colorspace = 0;
    bool ok = tjDecompressHeader3(handle, data, bytes.size(), &image.width, &image.height, &image.subsampling,
                                  &colorspace) == 0;
    if (ok) {
        image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
        // TJFLAG_STOPONWARNING makes damage that the decoder could otherwise paper over count as a
        // failure.
        ok = tjDecompress2(handle, data, bytes.size(), image.rgb.data(), image.width, 0, image.height, TJPF_RGB,
                           TJFLAG_STOPONWARNING) == 0;
    }
    tjDestroy(handle);
    if (!ok)
        return std::nullopt;
    return image;
}

} // namespace camera_testing
