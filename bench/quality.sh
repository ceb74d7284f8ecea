#!/usr/bin/env bash
# Quality per bit on natural full motion: a camera-like pan across four photographs that Debian
# ships (mate-backgrounds), recorded by PelloriRecorder (through the demo driver, as fast as it
# takes the frames) and by the ffmpeg command line at the recorder's preset and average bit rate,
# and by that command line with the recorder's other x264 settings (no B-frames; the
# recorder's encoder counts time in frame intervals, which changes nothing for frames at a
# constant rate).
# Prints for each movie its SSIM against the frames sent, two ways, and its size. The recorder
# keeps its preset throughout (PELLORI_ENCODER_CPU_BUDGET=off): this compares equal settings,
# where a slower machine would have it step to faster ones.
#
#   bench/quality.sh [WxH@fps...]      default: 1280x720@30 1920x1080@30 3840x2160@30
#
# Environment: BUILD (default build/), SECONDS_PER_PHOTO (default 2), STEPS=1 (also the matched
# command line at each faster step the recorder takes on a machine too slow for its preset:
# what those steps cost), TMPDIR (the raw frames:
# 4 bytes a pixel a frame, 8 GB for 8 s at 3840×2160). Needs ffmpeg and the photographs, which
# tools/dev.sh build installs. Timing does not matter here: run it beside other work if need be.
#
# SSIM is that of ffmpeg's ssim filter over the Y, U and V planes, the frames paired by their
# index (both movies have one sample a frame here), against the frames sent converted to
# yuv420p with the BT.709 matrix to limited range by libswscale (bicubic), two ways:
#   exact     with accurate rounding.
#   as sent   as the ffmpeg command line converts them, libswscale's default, whose fast
#             arithmetic rounds otherwise (about one chroma sample in ten a level off the exact
#             conversion): the command line's encoder gets exactly this reference, and the
#             recorder, whose own converter rounds exactly (within 0.1 dB of the exact
#             conversion's chroma), is scored for the difference.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
per_photo="${SECONDS_PER_PHOTO:-2}"
photos=(Dune RainDrops Storm TwoWings)
photo_dir=/usr/share/backgrounds/mate/nature
demo="$build/bin/pellori_demo"

for tool in ffmpeg ffprobe; do
    command -v "$tool" >/dev/null || { echo "quality: $tool is missing (tools/dev.sh build installs it)" >&2; exit 1; }
done
for photo in "${photos[@]}"; do
    [[ -f $photo_dir/$photo.jpg ]] || { echo "quality: $photo_dir/$photo.jpg is missing (tools/dev.sh build installs mate-backgrounds)" >&2; exit 1; }
done
cmake --build "$build" --target PelloriRecorder pellori_demo >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/pellori-quality.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The recorder's x264 preset, extra options and bit rate.
source "$root/bench/x264_settings.sh"

# ssim movie reference.yuv WxH: the "All" figure, frames paired by index.
ssim() {
    ffmpeg -nostdin -i "$1" -f rawvideo -pix_fmt yuv420p -s "$3" -i "$2" \
        -lavfi "[0:v]settb=1/30,setpts=N[a];[1:v]settb=1/30,setpts=N[b];[a][b]ssim" -f null - 2>&1 |
        sed -n 's/.*All:\([0-9.]*\).*/\1/p' | tail -1
}

printf '%-14s %-10s %8s | %-30s | %-30s | %-30s\n' case preset "Mbit/s" "recorder: SSIM exact, as sent, MB" \
    "ffmpeg command: the same" "no B-frames: the same"
cases=("$@")
((${#cases[@]})) || cases=(1280x720@30 1920x1080@30 3840x2160@30)
for one in "${cases[@]}"; do
    size=${one%@*}
    fps=${one#*@}
    width=${size%x*}
    height=${size#*x}
    read -r preset params <<<"$(x264_speed "$width" "$height" "$fps")"
    bitrate="$(recorder_bitrate "$width" "$height")"

    # Each photograph scaled to 1.6 times the frame's width and panned across, left to
    # right, while the window sways up and down.
    inputs=() graph="" labels=""
    for i in "${!photos[@]}"; do
        inputs+=(-loop 1 -framerate "$fps" -t "$per_photo" -i "$photo_dir/${photos[i]}.jpg")
        graph+="[$i:v]scale=$((width * 16 / 10 / 2 * 2)):-2,crop=$width:$height:x='(in_w-out_w)*t/$per_photo':y='(in_h-out_h)*(0.5+0.4*sin(t*1.3))',setsar=1[p$i];"
        labels+="[p$i]"
    done
    graph+="${labels}concat=n=${#photos[@]}:v=1,format=rgba[out]"
    raw="$work/pan.rgba"
    ffmpeg -nostdin -loglevel error -y "${inputs[@]}" -filter_complex "$graph" -map "[out]" -f rawvideo "$raw"
    frames=$(($(stat -c %s "$raw") / (width * height * 4)))
    reference="$work/pan.yuv" exact="$work/exact.yuv"
    ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt rgba -s "$size" -r "$fps" -i "$raw" \
        -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p -f rawvideo "$reference"
    ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt rgba -s "$size" -r "$fps" -i "$raw" \
        -vf scale=flags=bicubic+accurate_rnd:out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p -f rawvideo "$exact"

    mkdir -p "$work/rec"
    PELLORI_ENCODER_CPU_BUDGET=off "$demo" --raw "$raw" --size "$size" --fps "$fps" \
        --seconds "$(awk -v n="$frames" -v f="$fps" 'BEGIN {printf "%.6f", n / f}')" \
        --fast --no-pause --no-audio --quiet --out "$work/rec" >/dev/null
    recorded="$(find "$work/rec" -name demo.mp4 | head -1)"

    extra=()
    [[ $params != - ]] && extra=(-x264-params "$params")
    common=(-nostdin -loglevel error -y -f rawvideo -pix_fmt rgba -s "$size" -r "$fps" -i "$raw"
        -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p -c:v libx264 -preset "$preset"
        "${extra[@]}" -b:v "$bitrate" -g $((2 * fps)) -colorspace bt709 -color_primaries bt709
        -color_trc bt709 -color_range tv)
    ffmpeg "${common[@]}" "$work/ff.mp4"
    ffmpeg "${common[@]}" -bf 0 \
        -keyint_min $((2 * fps / 10)) -profile:v high "$work/matched.mp4"

    row=()
    for movie in "$recorded" "$work/ff.mp4" "$work/matched.mp4"; do
        row+=("$(ssim "$movie" "$exact" "$size") $(ssim "$movie" "$reference" "$size") $(awk -v b="$(stat -c %s "$movie")" 'BEGIN {printf "%.2f", b / 1e6}')")
    done
    printf '%-14s %-10s %8.1f | %-30s | %-30s | %-30s\n' "$size@$fps" "$preset" "$(awk -v b="$bitrate" 'BEGIN {print b / 1e6}')" \
        "${row[0]}" "${row[1]}" "${row[2]}"
    if [[ ${STEPS:-} == 1 && $params == - ]]; then
        while read -r step_preset step_params; do
            step_extra=()
            [[ $step_params != - ]] && step_extra=(-x264-params "$step_params")
            stepped=("${common[@]}")
            for i in "${!stepped[@]}"; do [[ ${stepped[i]} == "$preset" && ${stepped[i - 1]} == -preset ]] && stepped[i]="$step_preset"; done
            stepped+=("${step_extra[@]}")
            ffmpeg "${stepped[@]}" -bf 0 -keyint_min $((2 * fps / 10)) -profile:v high "$work/step.mp4"
            printf '%-14s %-10s %8s | matched at %s %s: %s %s %s\n' "" "" "" "$step_preset" "$step_params" \
                "$(ssim "$work/step.mp4" "$exact" "$size")" "$(ssim "$work/step.mp4" "$reference" "$size")" \
                "$(awk -v b="$(stat -c %s "$work/step.mp4")" 'BEGIN {printf "%.2f", b / 1e6}')"
        done < <(x264_steps "$width" "$height" "$fps")
    fi
    echo "RESULT quality size=$size fps=$fps frames=$frames recorder=${row[0]// /,} ffmpeg=${row[1]// /,} matched=${row[2]// /,}"
    rm -rf "$work/rec" "$raw" "$reference" "$exact" "$work"/*.mp4
done
