#include "support/probe.h"

#include <fstream>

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
        std::uint64_t length = (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        names.emplace_back(reinterpret_cast<char*>(header + 4), 4);
        if (length == 1) {
            in.read(reinterpret_cast<char*>(header + 8), 8);
            length = 0;
            for (int i = 8; i < 16; ++i)
                length = (length << 8) | header[i];
        } else if (length == 0) {
            length = size - at;
        }
        if (length < 8)
            break;
        at += length;
    }
    return names;
}

} // namespace testing_support
