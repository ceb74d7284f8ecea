#!/usr/bin/env bash
# What each size gets: full motion with the presenter camera, fed to the recorder as fast as it
# takes the frames, for `seconds` of recording per size: the recorder's frames a second (from
# the first frame to "ready"), its times real time, and the steps to faster x264 settings it
# took (from its diagnostic log).
#
#   bench/sizes.sh [seconds] [WxH@fps...]   default: 20 s; 1280x720@30 1280x720@60 1920x1080@30
#                                           1920x1080@60 2560x1440@30 2560x1440@60 3840x2160@30
#
# The camera is the fake platform's (bench/camera.json), 640×480, a new picture 30 times a
# second. Environment:
# BUILD (default build/), TMPDIR (2 s of raw frames, at most 1 GB). Run it on an otherwise idle
# machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
cmake --build "$build" --target PelloriRecorder-fake pellori_demo >/dev/null
source "$root/bench/x264_settings.sh"
seconds="${1:-20}"
(($#)) && shift
sizes=("$@")
((${#sizes[@]})) || sizes=(1280x720@30 1280x720@60 1920x1080@30 1920x1080@60 2560x1440@30 2560x1440@60 3840x2160@30)

work="$(mktemp -d "${TMPDIR:-/tmp}/pellori-sizes.XXXXXX")"
trap 'rm -rf "$work"' EXIT

printf '%-14s %8s %8s  %s\n' size fps "× real" "steps (recording time, settings)"
for one in "${sizes[@]}"; do
    size=${one%@*}
    fps=${one#*@}
    "$build/bin/pellori_demo" --size "$size" --fps "$fps" --seconds 2 --motion --dump "$work/frames.rgba" >/dev/null
    rm -rf "$work/out" && mkdir "$work/out" && : >"$work/diagnostics"
    PELLORI_LOG="$work/diagnostics" PELLORI_FAKE_DEVICES="$root/bench/camera.json" "$build/bin/pellori_demo" \
        --raw "$work/frames.rgba" --size "$size" --fps "$fps" --seconds "$seconds" --fast --no-pause --no-audio \
        --quiet --camera --recorder "$build/bin/PelloriRecorder-fake" --out "$work/out" >"$work/summary"
    achieved="$(awk '/^Achieved:/ {print $2}' "$work/summary")"
    steps="$(encoder_steps "$work/diagnostics")"
    printf '%-14s %8.1f %7.2fx  %s\n' "$one" "$achieved" "$(awk -v a="$achieved" -v f="$fps" 'BEGIN {print a / f}')" "${steps:-none}"
    echo "RESULT sizes size=$one fps=$achieved steps=${steps// /_}" >>"$work/results"
    rm -f "$work/frames.rgba"
done
cat "$work/results"
