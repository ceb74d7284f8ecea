#!/usr/bin/env bash
# Records the same raw RGBA frames twice, with PelloriRecorder (through the demo driver) and with
# the ffmpeg command line at the recorder's x264 settings, and prints for each: frames per
# second, CPU time and peak memory, as the median of RUNS runs.
#
#   bench/record_vs_ffmpeg.sh [case...]     cases: slides-1080 motion-1080 slides-2160 motion-2160
#
# Environment: BUILD (default build/), RUNS (default 3), TMPDIR (where the raw frames go: at
# most 4.2 GB at a time, for 3840×2160 slides 3 GB of RGBA and 1.1 GB of yuv420p, deleted
# before the next case). Needs bash, /usr/bin/time, ffmpeg, ffprobe and strings, which
# tools/dev.sh installs.
#
# What is measured:
#   fps      frames / wall-clock time of the whole command: for the recorder the driver's run
#            (start-up, every frame, finalising the movie), for ffmpeg its run.
#   ratio    recorder fps / ffmpeg fps of the same run (the two run back to back), median over
#            the runs: on a shared machine the load drifts less within a run than across runs.
#   CPU      user + system time per frame. For the recorder its own process only, which the
#            driver takes from wait4; the driver's own part is shown apart. Replayed frames are
#            spliced from the page cache into the recorder's pipe, so the driver costs little.
#   memory   peak resident set size. For the recorder again its process alone.
#   x264 fps ffmpeg encoding the same frames already converted to yuv420p: x264's own speed
#            at these settings, which no RGBA pipeline can beat. It bounds the ratio.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
runs="${RUNS:-3}"
fps=30
demo="$build/bin/pellori_demo"
recorder="$build/bin/PelloriRecorder"

for tool in /usr/bin/time ffmpeg ffprobe; do
    command -v "$tool" >/dev/null || { echo "record_vs_ffmpeg: $tool is missing (tools/dev.sh build installs it)" >&2; exit 1; }
done
[[ -x "$demo" && -x "$recorder" ]] || { echo "record_vs_ffmpeg: build $demo and $recorder first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/pellori-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# name: content size frames-dumped frames-encoded. The dump is replayed in a loop (by the driver
# and by ffmpeg's -stream_loop) so that each run lasts several seconds without a huge file;
# the slide dumps hold one slide change (the deck changes slides every two seconds).
declare -A cases=(
    [slides-1080]="slides 1920x1080 120 600"
    [motion-1080]="motion 1920x1080 60 240"
    [slides-2160]="slides 3840x2160 90 270"
    [motion-2160]="motion 3840x2160 30 90"
)
order=(slides-1080 motion-1080 slides-2160 motion-2160)
(($#)) && order=("$@")

# The recorder's x264 preset and extra options for a frame size and rate: keep in step with
# x264Speed() in media/linux/video_writer.cpp. The option strings both encoders write into
# their streams are compared after each case, so a difference shows.
x264_speed() { # width height fps
    local rate=$(($1 * $2 * $3))
    if ((rate <= 1920 * 1080 * 30)); then
        echo "veryfast -"
    elif ((rate <= 3840 * 2160 * 30)); then
        echo "superfast -"
    else
        echo "ultrafast 8x8dct=1"
    fi
}

median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# The x264 settings an encoder wrote into its stream, one per line. awk reads to the end, so
# nothing upstream dies of a closed pipe.
x264_options() { strings "$1" | awk '/x264 - core .* options: / && !done {sub(/.* options: /, ""); print; done = 1}' | tr ' ' '\n' | sort; }

stream_summary() {
    ffprobe -v error -select_streams v:0 -count_packets \
        -show_entries stream=profile,nb_read_packets,color_space,color_range:format=bit_rate -of default=nw=1:nk=1 "$1" |
        paste -sd' ' | awk '{printf "%s frames, %s, %s %s, %.2f Mbit/s", $4, $1, $3, $2, $5 / 1e6}'
}

printf '%-12s %-10s %-6s | %8s %8s %6s | %8s %6s | %9s %9s | %8s %8s | %11s\n' \
    case preset frames "rec fps" "ff fps" ratio "x264 fps" bound "rec ms/f" "ff ms/f" "rec MiB" "ff MiB" "driver ms/f"
summary=()
details=()
for name in "${order[@]}"; do
    [[ -n "${cases[$name]:-}" ]] || { echo "record_vs_ffmpeg: unknown case $name" >&2; exit 2; }
    read -r content size dumped frames <<<"${cases[$name]}"
    width=${size%x*}
    height=${size#*x}
    read -r preset params <<<"$(x264_speed "$width" "$height" "$fps")"
    bitrate=$((width * height * 8))
    ((bitrate < 2000000)) && bitrate=2000000
    ((bitrate > 24000000)) && bitrate=24000000

    raw="$work/$name.rgba"
    motion=()
    [[ $content == motion ]] && motion=(--motion)
    "$demo" --size "$size" --fps "$fps" --seconds "$(awk -v n="$dumped" -v f="$fps" 'BEGIN {printf "%.6f", n / f}')" \
        "${motion[@]}" --dump "$raw" >/dev/null
    seconds="$(awk -v n="$frames" -v f="$fps" 'BEGIN {printf "%.6f", n / f}')"
    yuv="$work/$name.yuv"
    ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt rgba -s "$size" -r "$fps" -i "$raw" \
        -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p -f rawvideo "$yuv"
    extra=()
    [[ $params != - ]] && extra=(-x264-params "$params")
    x264_settings=(-c:v libx264 -preset "$preset" "${extra[@]}" -b:v "$bitrate" -maxrate $((2 * bitrate))
        -bufsize $((2 * bitrate)) -g $((2 * fps)) -keyint_min $((2 * fps / 10)) -bf 0 -profile:v high
        -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv)

    rec_fps=() ff_fps=() x264_fps=() rec_cpu=() ff_cpu=() rec_mem=() ff_mem=() driver_cpu=()
    for ((run = 1; run <= runs; run++)); do
        # The recorder, through the driver as the presentation app would drive it.
        out="$work/rec-$run"
        mkdir -p "$out"
        /usr/bin/time -f '%e %U %S' -o "$work/time" "$demo" --raw "$raw" --size "$size" --fps "$fps" \
            --seconds "$seconds" --fast --no-pause --no-audio --quiet --out "$out" >"$work/summary"
        read -r wall user sys <"$work/time"
        # "Recorder:  U s user, S s system, peak memory N MiB"
        read -r ruser rsys rmem <<<"$(awk '/^Recorder:/ {m = $10; if ($11 == "GiB") m *= 1024; if ($11 == "KiB") m /= 1024; print $2, $5, m}' "$work/summary")"
        rec_fps+=("$(awk -v n="$frames" -v t="$wall" 'BEGIN {print n / t}')")
        rec_cpu+=("$(awk -v n="$frames" -v u="$ruser" -v s="$rsys" 'BEGIN {print (u + s) * 1000 / n}')")
        rec_mem+=("$rmem")
        driver_cpu+=("$(awk -v n="$frames" -v u="$user" -v s="$sys" -v ru="$ruser" -v rs="$rsys" 'BEGIN {d = (u + s - ru - rs) * 1000 / n; print d < 0 ? 0 : d}')")
        movie="$(find "$out" -name demo.mp4 | head -1)"
        if ((run == runs)); then
            rec_stream="$(stream_summary "$movie")"
            x264_options "$movie" >"$work/rec.options"
        fi
        rm -rf "$out"

        # The ffmpeg command line on the same frames, the same number of them, the same settings.
        /usr/bin/time -f '%e %U %S %M' -o "$work/time" ffmpeg -nostdin -loglevel error -y \
            -stream_loop -1 -f rawvideo -pix_fmt rgba -s "$size" -r "$fps" -i "$raw" -frames:v "$frames" \
            "${x264_settings[@]}" -pix_fmt yuv420p "$work/ffmpeg.mp4"
        read -r wall user sys mem <"$work/time"
        ff_fps+=("$(awk -v n="$frames" -v t="$wall" 'BEGIN {print n / t}')")
        ff_cpu+=("$(awk -v n="$frames" -v u="$user" -v s="$sys" 'BEGIN {print (u + s) * 1000 / n}')")
        ff_mem+=("$(awk -v k="$mem" 'BEGIN {print k / 1024}')")
        if ((run == runs)); then
            ff_stream="$(stream_summary "$work/ffmpeg.mp4")"
            x264_options "$work/ffmpeg.mp4" >"$work/ff.options"
        fi
        rm -f "$work/ffmpeg.mp4"

        # x264 alone: no conversion left to do.
        /usr/bin/time -f '%e' -o "$work/time" ffmpeg -nostdin -loglevel error -y \
            -stream_loop -1 -f rawvideo -pix_fmt yuv420p -s "$size" -r "$fps" -i "$yuv" -frames:v "$frames" \
            "${x264_settings[@]}" "$work/x264.mp4"
        read -r wall <"$work/time"
        x264_fps+=("$(awk -v n="$frames" -v t="$wall" 'BEGIN {print n / t}')")
        rm -f "$work/x264.mp4"
    done
    rm -f "$raw" "$yuv"

    m_rec_fps="$(printf '%s\n' "${rec_fps[@]}" | median)"
    m_ff_fps="$(printf '%s\n' "${ff_fps[@]}" | median)"
    m_rec_cpu="$(printf '%s\n' "${rec_cpu[@]}" | median)"
    m_ff_cpu="$(printf '%s\n' "${ff_cpu[@]}" | median)"
    m_rec_mem="$(printf '%s\n' "${rec_mem[@]}" | median)"
    m_ff_mem="$(printf '%s\n' "${ff_mem[@]}" | median)"
    m_driver="$(printf '%s\n' "${driver_cpu[@]}" | median)"
    m_x264_fps="$(printf '%s\n' "${x264_fps[@]}" | median)"
    ratios=() bounds=()
    for ((i = 0; i < runs; i++)); do
        ratios+=("$(awk -v a="${rec_fps[i]}" -v b="${ff_fps[i]}" 'BEGIN {print a / b}')")
        bounds+=("$(awk -v a="${x264_fps[i]}" -v b="${ff_fps[i]}" 'BEGIN {print a / b}')")
    done
    ratio="$(printf '%s\n' "${ratios[@]}" | median)"
    bound="$(printf '%s\n' "${bounds[@]}" | median)"
    printf '%-12s %-10s %-6s | %8.1f %8.1f %6.2f | %8.1f %6.2f | %9.1f %9.1f | %8.0f %8.0f | %11.1f\n' \
        "$name" "$preset" "$frames" "$m_rec_fps" "$m_ff_fps" "$ratio" "$m_x264_fps" "$bound" "$m_rec_cpu" \
        "$m_ff_cpu" "$m_rec_mem" "$m_ff_mem" "$m_driver"
    details+=("$name: recorder fps $(printf '%.1f ' "${rec_fps[@]}")| ffmpeg fps $(printf '%.1f ' "${ff_fps[@]}")| x264 fps $(printf '%.1f ' "${x264_fps[@]}")| ratios $(printf '%.2f ' "${ratios[@]}")")
    details+=("  recorder movie: $rec_stream; ffmpeg movie: $ff_stream")
    differences="$(diff "$work/rec.options" "$work/ff.options" | grep '^[<>]' | paste -sd' ' || true)"
    if [[ -n $differences ]]; then
        details+=("  x264 settings differ (< recorder, > ffmpeg): $differences")
    else
        details+=("  x264 settings: identical")
    fi
    summary+=("$name $size $preset $m_rec_fps $m_ff_fps $ratio $m_rec_mem $m_ff_mem $bound")
done

echo
printf '%s\n' "${details[@]}"
echo "Medians of $runs runs, $fps fps timeline, $(nproc) cores."
# For bench/run.sh: one line per case.
printf 'RESULT %s\n' "${summary[@]}"
