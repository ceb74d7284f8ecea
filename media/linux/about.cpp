/*
 * Builds the version text, one line each for the program, FFmpeg and x264, and writes texts to a
 * file descriptor.
 */
#include "media/about.h"

#include "media/posix_io.h"

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <x264.h>
}

namespace media {
namespace {

// FFmpeg packs a version as major << 16 | minor << 8 | micro: 0x3C1F66 gives 60.31.102.
std::string libraryVersion(unsigned version)
{
    return std::to_string(AV_VERSION_MAJOR(version)) + "." + std::to_string(AV_VERSION_MINOR(version)) + "."
           + std::to_string(AV_VERSION_MICRO(version));
}

} // namespace

std::string versionText(const std::string& program)
{
    // FFmpeg's numbers come from the library loaded at run time, x264's from its header at compile
    // time.
    return program + " " PELLORI_VERSION "\n"
           + "FFmpeg " + av_version_info() + " (libavcodec " + libraryVersion(avcodec_version()) + ", libavformat "
           + libraryVersion(avformat_version()) + ", libavutil " + libraryVersion(avutil_version()) + ")\n"
           + "x264 " + X264_POINTVER + " (build " + std::to_string(X264_BUILD) + ")\n";
}

void writeText(int descriptor, const std::string& text) { writeFully(descriptor, text.data(), text.size()); }

} // namespace media
