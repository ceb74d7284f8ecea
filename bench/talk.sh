#!/usr/bin/env bash
# The talk benchmark: six pages of a PDF that Debian ships (libtasn1's manual, from the package
# libtasn1-doc) rendered with pdftoppm at 1080 rows, held 3 s and then 30 s each with 0.5 s
# fades, recorded at 1920×1080 and 30 fps by PelloriRecorder and by the ffmpeg command line;
# then the 3 s pages with the presenter camera laid over them by the recorder (and the same
# box drawn into the frames the ffmpeg command line gets). The slides alone also get the floor:
# the same stream into a reader that only reads it, and x264 alone on the pictures the
# recorder encoded, with its settings (see bench/talk_bench.cpp).
#
#   bench/talk.sh [hold-seconds...]     default: 3 30
#
# Environment: BUILD (default build/), RUNS (default 3). Needs pdftoppm (poppler-utils) and
# the PDF (libtasn1-doc), which tools/dev.sh installs. Run it on an otherwise idle machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
cmake --build "$build" --target PelloriRecorder PelloriRecorder-fake pellori_bench_talk >/dev/null
source "$root/bench/pages.sh"
holds=("$@")
((${#holds[@]})) || holds=(3 30)
for hold in "${holds[@]}"; do
    "$build/bin/pellori_bench_talk" --hold "$hold" --fade 0.5 --size 1920x1080 --fps 30 --runs "${RUNS:-3}" "$pages"/page-*.ppm
    echo
done
# With the presenter camera, in real time: every frame has a new camera picture.
"$build/bin/pellori_bench_talk" --camera --hold 3 --fade 0.5 --size 1920x1080 --fps 30 --runs "${RUNS:-3}" "$pages"/page-*.ppm
