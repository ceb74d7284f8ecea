#!/usr/bin/env bash
# What a user waits for after the stop of a long recording: a talk of PDF pages (as in
# bench/talk.sh: libtasn1's manual, 3 s pages, 0.5 s fades, 1920×1080 at 30 fps) with
# presentation audio, sent at PACE times real time, from the stop packet to the "ready" line,
# against `cp` of the recording's video.mp4 on the same disk.
#
#   bench/stop.sh [minutes] [pace] [--no-narration]     default: 60 minutes at 6× real time
#
# Narration comes from the fake platform's microphone, which delivers in real time: sent faster
# than real time, the narration covers only the wall-clock time, and the movie's mix must be
# encoded at the stop from where the narration ended; --no-narration leaves it out. Environment:
# BUILD (default build/), RUNS (default 1), KEEP (a folder to keep the last run's recording
# folder in, for bench/export_bench). Run it on an otherwise idle machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
cmake --build "$build" --target PelloriRecorder-fake pellori_bench_talk >/dev/null
source "$root/bench/pages.sh"
"$build/bin/pellori_bench_talk" --stop --minutes "${1:-60}" --pace "${2:-6}" ${3:+"$3"} --hold 3 --fade 0.5 \
    --size 1920x1080 --fps 30 --runs "${RUNS:-1}" ${KEEP:+--keep "$KEEP"} "$pages"/page-*.ppm
