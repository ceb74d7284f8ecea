#pragma once

// What ffprobe and ffmpeg see in a movie.

#include "support/process.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// ffprobe's JSON for the streams (and, with `frames`, the decoded frames of `select`).
inline nlohmann::json probe(const std::filesystem::path& movie, const std::string& extra = "")
{
    std::string text = capture("ffprobe -v error -print_format json -show_streams -show_format " + extra + " '"
                               + movie.string() + "'");
    return nlohmann::json::parse(text, nullptr, false);
}

// Presentation times (µs) of the decoded video frames.
inline std::vector<std::int64_t> framePresentationMicros(const std::filesystem::path& movie)
{
    auto info = probe(movie, "-select_streams v:0 -show_entries frame=pts_time");
    std::vector<std::int64_t> times;
    for (const auto& frame : info["frames"])
        times.push_back(std::llround(std::stod(frame["pts_time"].get<std::string>()) * 1e6));
    return times;
}

// The RGB pixels of video frame `index`, decoded by ffmpeg.
inline std::vector<std::uint8_t> decodedFrame(const std::filesystem::path& movie, int index)
{
    std::string bytes = capture("ffmpeg -v error -i '" + movie.string() + "' -vf 'select=eq(n\\," + std::to_string(index)
                                + ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    return {bytes.begin(), bytes.end()};
}

// The setting `name` (a number) of each x264 options text in the file (one for every encoder
// that wrote into it), in the order they stand.
inline std::vector<int> x264Setting(const std::filesystem::path& movie, const std::string& name)
{
    std::ifstream in(movie, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<int> found;
    const std::regex options(R"(x264 - core \d+[^\x00]*? )" + name + R"(=(\d+))");
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), options); it != std::sregex_iterator(); ++it)
        found.push_back(std::stoi((*it)[1]));
    return found;
}

inline std::vector<int> x264Subme(const std::filesystem::path& movie) { return x264Setting(movie, "subme"); }

// Names of the file's top-level boxes, in order.
std::vector<std::string> topLevelBoxes(const std::filesystem::path& movie);

// The boxes of the movie in file order, the index's containers (moov, trak, mdia, minf, stbl)
// opened, each with its body (empty for a container, whose boxes follow it); mdat left out.
struct IndexBox {
    std::string type;
    std::vector<std::uint8_t> body;
};
std::vector<IndexBox> indexBoxes(const std::filesystem::path& movie);

// The big-endian number of `count` bytes at `at` of `bytes`.
std::uint64_t bigEndian(const std::vector<std::uint8_t>& bytes, std::size_t at, int count);

// The sync samples (stss) of the movie's first track, numbered from 1; none when the table is
// absent (every sample is then a sync sample).
std::optional<std::vector<std::uint32_t>> syncSamples(const std::filesystem::path& movie);

} // namespace testing_support
