/*
 * Reads the box structure of a movie straight from its bytes. One walk hops over the top level by
 * seeking from header to header; the other loads the whole file and descends into the index
 * containers. The sync sample lookup works on that second list and relies on its order, each
 * container standing before its contents.
 */
#include "support/probe.h"

#include <fstream>
#include <functional>
#include <iterator>

namespace testing_support {

std::vector<std::string> topLevelBoxes(const std::filesystem::path& movie)
{
    std::vector<std::string> names;
    std::ifstream in(movie, std::ios::binary);
    std::uint64_t at = 0, size = std::filesystem::file_size(movie);
    while (at + 8 <= size) {
        unsigned char header[16];
        in.seekg(static_cast<std::streamoff>(at));
        in.read(reinterpret_cast<char*>(header), 8);
        // The length is big-endian and counts the header: bytes 00 00 00 18 give 24.
        std::uint64_t length = (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        names.emplace_back(reinterpret_cast<char*>(header + 4), 4);
        // Length 1 announces a 64-bit length in the next 8 bytes, where the stream already stands.
        if (length == 1) {
            in.read(reinterpret_cast<char*>(header + 8), 8);
            length = 0;
            for (int i = 8; i < 16; ++i)
                length = (length << 8) | header[i];
        } else if (length == 0) {
            // Length 0 means the box runs to the end of the file, so the loop ends after it.
            length = size - at;
        }
        // A length below 8 does not even cover the header, and 0 would repeat the same box
        // forever.
        if (length < 8)
            break;
        at += length;
    }
    return names;
}

std::vector<IndexBox> indexBoxes(const std::filesystem::path& movie)
{
    std::ifstream in(movie, std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto big = [&](std::size_t at, int bytes) { return bigEndian(data, at, bytes); };
    std::vector<IndexBox> boxes;
    std::function<void(std::size_t, std::size_t)> walk = [&](std::size_t at, std::size_t end) {
        while (at + 8 <= end) {
            std::uint64_t size = big(at, 4);
            std::size_t header = 8;
            if (size == 1)
                size = big(at + 8, 8), header = 16;
            // Ends this level only; boxes already found stay. With at 100 and end 140, a size of
            // 48 exceeds the 40 bytes left.
            if (size < header || size > end - at)
                return;
            const std::string type(reinterpret_cast<const char*>(&data[at + 4]), 4);
            const bool container = type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
            // The body starts after the header: at 40 with size 24 and an 8-byte header, it is
            // bytes 48 to 63.
            if (type != "mdat")
                boxes.push_back({type, container ? std::vector<std::uint8_t>()
                                                 : std::vector<std::uint8_t>(data.begin() + std::ptrdiff_t(at + header),
                                                                             data.begin() + std::ptrdiff_t(at + size))});
            if (container)
                walk(at + header, at + size);
            at += size;
        }
    };
    walk(0, data.size());
    return boxes;
}

std::uint64_t bigEndian(const std::vector<std::uint8_t>& bytes, std::size_t at, int count)
{
    std::uint64_t value = 0;
    // Bytes 0, 0, 1, 2 give 258. A position past the end throws std::out_of_range through at().
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes.at(at + i);
    return value;
}

std::optional<std::vector<std::uint32_t>> syncSamples(const std::filesystem::path& movie)
{
    std::optional<std::vector<std::uint32_t>> samples;
    int tracks = 0;
    for (const IndexBox& box : indexBoxes(movie)) {
        tracks += box.type == "trak";
        // A trak is listed before its contents, so while the count is 1 an stss belongs to the
        // first track.
        if (tracks == 1 && box.type == "stss") {
            // A table with no entries thus gives an empty list, distinct from no table.
            samples.emplace();
            // The body holds version and flags, the entry count at 4, then 4-byte entries from 8:
            // entry 2 is at 16.
            for (std::uint64_t i = 0; i < bigEndian(box.body, 4, 4); ++i)
                samples->push_back(static_cast<std::uint32_t>(bigEndian(box.body, 8 + 4 * i, 4)));
        }
    }
    return samples;
}

} // namespace testing_support
