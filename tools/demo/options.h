#pragma once

// The command line.

#include "demo/common.h"

#include <algorithm>
#include <cmath>

namespace demo {

struct Options {
    int width = 1280;
    int height = 720;
    int fps = 30;
    double seconds = 10;
    fs::path outParent = "out";
    fs::path recorder;
    fs::path raw;
    fs::path dump;
    bool fast = false;
    bool audio = true;
    bool pause = true;
    bool quiet = false;
    bool motion = false;
    bool camera = false;

    std::int64_t frameCount() const { return std::max<std::int64_t>(1, std::llround(seconds * fps)); }
    std::size_t frameBytes() const { return static_cast<std::size_t>(width) * height * 4; }
};

// Exits with the usage text for --help and with a message for a wrong command line.
Options parseOptions(int argc, char** argv);

} // namespace demo
