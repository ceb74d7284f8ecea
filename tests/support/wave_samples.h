#pragma once

// What the WAV writer left in a file, for the tests that listen to it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace testing_support {

// The left samples of a WAV file the writer made (16-bit stereo after the 44-byte header),
// finished or not.
inline std::vector<std::int16_t> leftSamples(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> left;
    for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4)
        left.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) | bytes[at + 1] << 8));
    return left;
}

} // namespace testing_support
