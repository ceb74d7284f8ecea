#!/usr/bin/env bash
# The platform libraries (FFmpeg, x264, TurboJPEG, libyuv, PulseAudio, utf8proc) and the V4L2
# kernel interface are used only in media/linux/: the rest of the code reaches them through
# the interfaces at the top of media/. Their headers live in /usr/include, where any file could
# include them whatever the build links, so this check reads the includes themselves.
#
#   tests/layers/platform_headers.sh [source folder]      exit status 1 and the lines found
set -euo pipefail

root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
cd "$root"

pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](libavcodec|libavformat|libavutil|libavdevice|libavfilter|libswresample|libswscale)/|^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](x264|turbojpeg|libyuv|utf8proc)(\.h|/)|^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](pulse|libyuv)/|^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]linux/videodev2\.h'

# Everything above media/linux/: the programs, the tools, the benchmarks, the interfaces at
# the top of media/ and the fake back end.
files=()
while IFS= read -r -d '' file; do
    files+=("$file")
done < <(find media -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' \) -print0
         find recorder camera tools bench media/fake -type f \( -name '*.cpp' -o -name '*.h' \) -print0)

if ((${#files[@]} == 0)); then
    echo "no sources found under $root" >&2
    exit 2
fi

if found="$(grep -nHE "$pattern" "${files[@]}")"; then
    echo "Platform library headers outside media/linux/:"
    echo "$found"
    exit 1
fi
echo "${#files[@]} files include no platform library header"
