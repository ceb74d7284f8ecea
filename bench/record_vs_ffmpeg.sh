#!/usr/bin/env bash
# Records the same raw RGBA frames with PelloriRecorder (through the demo driver) and with the
# ffmpeg command line, and prints for each: frames per second, CPU time and peak memory, as the
# median of RUNS runs.
#
#   bench/record_vs_ffmpeg.sh [case...]     cases: slides-1080 motion-1080 slides-2160 motion-2160,
#                                           motion-1080-camera motion-2160-camera, and for what each
#                                           size gets: motion-720-camera motion-720-60-camera
#                                           motion-1080-60-camera motion-1440-camera motion-1440-60-camera,
#                                           and motion-2160-long (12 s instead of 3: the sustained rate,
#                                           start-up and finish weighing less)
#
# A case runs at 30 fps unless its name says 60.
#
# The -camera cases lay the presenter camera over the frames: the fake platform's recorder
# (PelloriRecorder-fake) with a 640×480 camera giving a new picture 30 times a second, as a
# webcam does (bench/camera.json); the ffmpeg command lines still get the frames alone. They
# show what a user gets: the recorder steps its encoder to faster settings where a second of
# recording costs more than 1/1.2 of the cores' time (a sixth left free), and the details say
# where it did. The other cases compare equal settings: the recorder keeps its preset
# (PELLORI_ENCODER_CPU_BUDGET=off).
#
# Environment: BUILD (default build/), RUNS (default 3), TMPDIR (where the raw frames go: at
# most 4.2 GB at a time, for 3840×2160 slides 3 GB of RGBA and 1.1 GB of yuv420p, deleted
# before the next case). Needs bash, /usr/bin/time, ffmpeg, ffprobe and strings, which
# tools/dev.sh installs.
#
# Four encoders of the same frames, back to back in each run:
#   recorder the recorder as the presentation app drives it.
#   ffmpeg   the command line a developer would pipe raw RGBA into: libx264 with the recorder's
#            preset, average bit rate, key-frame interval and colours (BT.709 matrix, limited
#            range, BT.709 tags); every other x264 setting is the preset's own, B-frames
#            included.
#   matched  the same command line given every x264 setting of the recorder as well (no
#            B-frames, minimum key-frame interval and profile): the
#            option strings both write into their streams are compared, and must be identical.
#   x264     matched settings on the same frames already converted to yuv420p: x264's own
#            speed at the recorder's settings, which no RGBA pipeline can beat. It bounds the
#            matched ratio. It runs in small pages, as the recorder does
#            (pellori_small_pages): with transparent huge pages the kernel's zeroing of them
#            costs it a few per cent at 3840×2160.
#
# What is measured:
#   fps      frames / wall-clock time of the whole command: for the recorder the driver's run
#            (start-up, every frame, finalising the movie), for ffmpeg its run.
#   ratio    recorder fps / ffmpeg fps of the same run (they run back to back), median over
#            the runs: on a shared machine the load drifts less within a run than across runs.
#   CPU      user + system time per frame. For the recorder its own process only, which the
#            driver takes from wait4; the driver's own part is shown apart. Replayed frames are
#            spliced from the page cache into the recorder's pipe, so the driver costs little.
#   memory   peak resident set size. For the recorder again its process alone.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
runs="${RUNS:-3}"
demo="$build/bin/pellori_demo"
recorder="$build/bin/PelloriRecorder"

for tool in /usr/bin/time ffmpeg ffprobe; do
    command -v "$tool" >/dev/null || { echo "record_vs_ffmpeg: $tool is missing (tools/dev.sh build installs it)" >&2; exit 1; }
done
small_pages="$build/bin/pellori_small_pages"
[[ -x "$demo" && -x "$recorder" && -x "$recorder-fake" && -x "$small_pages" ]] ||
    { echo "record_vs_ffmpeg: build $demo, $recorder, $recorder-fake and $small_pages first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/pellori-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# name: content size fps frames-dumped frames-encoded. The dump is replayed in a loop (by the
# driver and by ffmpeg's -stream_loop) so that each run lasts several seconds without a huge
# file; the slide dumps hold one slide change (the deck changes slides every two seconds).
declare -A cases=(
    [slides-1080]="slides 1920x1080 30 120 600"
    [motion-1080]="motion 1920x1080 30 60 240"
    [slides-2160]="slides 3840x2160 30 90 270"
    [motion-2160]="motion 3840x2160 30 30 90"
    [motion-2160-long]="motion 3840x2160 30 30 360"
    [motion-1080-camera]="motion 1920x1080 30 60 240 camera"
    [motion-2160-camera]="motion 3840x2160 30 30 90 camera"
    [motion-720-camera]="motion 1280x720 30 60 240 camera"
    [motion-720-60-camera]="motion 1280x720 60 120 480 camera"
    [motion-1080-60-camera]="motion 1920x1080 60 120 480 camera"
    [motion-1440-camera]="motion 2560x1440 30 60 240 camera"
    [motion-1440-60-camera]="motion 2560x1440 60 60 480 camera"
)
order=(slides-1080 motion-1080 slides-2160 motion-2160)
(($#)) && order=("$@")

# The recorder's x264 preset, extra options and bit rate. The option strings both encoders
# write into their streams are compared after each case, so a difference shows.
source "$root/bench/x264_settings.sh"

median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# The x264 settings an encoder wrote into its stream, one per line. awk reads to the end, so
# nothing upstream dies of a closed pipe.
x264_options() { strings "$1" | awk '/x264 - core .* options: / && !done {sub(/.* options: /, ""); print; done = 1}' | tr ' ' '\n' | sort; }

stream_summary() {
    ffprobe -v error -select_streams v:0 -count_packets \
        -show_entries stream=profile,nb_read_packets,color_space,color_range:format=bit_rate -of default=nw=1:nk=1 "$1" |
        paste -sd' ' | awk '{printf "%s frames, %s, %s %s, %.2f Mbit/s", $4, $1, $3, $2, $5 / 1e6}'
}

printf '%-12s %-10s %-6s | %7s | %7s %6s | %7s %6s | %7s %6s | %20s | %17s | %6s\n' \
    case preset frames "rec fps" "ff fps" ratio "mt fps" ratio "x264" bound "CPU ms/f rec ff mt" "MiB rec ff mt" driver
summary=()
details=()
for name in "${order[@]}"; do
    [[ -n "${cases[$name]:-}" ]] || { echo "record_vs_ffmpeg: unknown case $name" >&2; exit 2; }
    read -r content size fps dumped frames camera <<<"${cases[$name]}"
    with_camera=()
    budget=off
    [[ -n $camera ]] && with_camera=(--camera --recorder "$recorder-fake") && budget=
    steps=()
    width=${size%x*}
    height=${size#*x}
    read -r preset params <<<"$(x264_speed "$width" "$height" "$fps")"
    bitrate="$(recorder_bitrate "$width" "$height")"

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
    colours=(-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv)
    # What the ffmpeg command line holds equal: preset, average bit rate, key-frame interval,
    # colours. The conversion uses the BT.709 matrix and limited range, as the tags say.
    ff_settings=(-vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p
        -c:v libx264 -preset "$preset" "${extra[@]}" -b:v "$bitrate" -g $((2 * fps)) "${colours[@]}")
    # And the rest of the recorder's x264 settings.
    matched_x264=(-c:v libx264 -preset "$preset" "${extra[@]}" -b:v "$bitrate"
        -g $((2 * fps)) -keyint_min $((2 * fps / 10)) -bf 0 -profile:v high
        "${colours[@]}")
    matched_settings=(-vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p "${matched_x264[@]}")

    rec_fps=() rec_cpu=() rec_mem=() driver_cpu=()
    ff_fps=() ff_cpu=() ff_mem=() mt_fps=() mt_cpu=() mt_mem=() x264_fps=() x264_cpu=() x264_mem=()
    # ffmpeg_run input-format input prefix settings...: appends to the prefix's arrays. x264
    # alone runs in small pages, as the recorder does; the command lines as a developer runs them.
    ffmpeg_run() {
        local format="$1" input="$2" prefix="$3"
        shift 3
        local pages=()
        [[ $prefix == x264 ]] && pages=("$small_pages")
        /usr/bin/time -f '%e %U %S %M' -o "$work/time" "${pages[@]}" ffmpeg -nostdin -loglevel error -y \
            -stream_loop -1 -f rawvideo -pix_fmt "$format" -s "$size" -r "$fps" -i "$input" -frames:v "$frames" \
            "$@" "$work/$prefix.mp4"
        local wall user sys mem
        read -r wall user sys mem <"$work/time"
        local -n fps_of="${prefix}_fps" cpu_of="${prefix}_cpu" mem_of="${prefix}_mem"
        fps_of+=("$(awk -v n="$frames" -v t="$wall" 'BEGIN {print n / t}')")
        cpu_of+=("$(awk -v n="$frames" -v u="$user" -v s="$sys" 'BEGIN {print (u + s) * 1000 / n}')")
        mem_of+=("$(awk -v k="$mem" 'BEGIN {print k / 1024}')")
    }
    for ((run = 1; run <= runs; run++)); do
        # The recorder, through the driver as the presentation app would drive it.
        out="$work/rec-$run"
        mkdir -p "$out"
        : >"$work/diagnostics"
        PELLORI_ENCODER_CPU_BUDGET="$budget" PELLORI_LOG="$work/diagnostics" PELLORI_FAKE_DEVICES="$root/bench/camera.json" \
            /usr/bin/time -f '%e %U %S' -o "$work/time" "$demo" \
            --raw "$raw" --size "$size" --fps "$fps" --seconds "$seconds" --fast --no-pause --no-audio --quiet \
            "${with_camera[@]}" --out "$out" >"$work/summary"
        read -r wall user sys <"$work/time"
        steps+=("$(encoder_steps "$work/diagnostics")")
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

        ffmpeg_run rgba "$raw" ff "${ff_settings[@]}"
        ffmpeg_run rgba "$raw" mt "${matched_settings[@]}"
        ffmpeg_run yuv420p "$yuv" x264 "${matched_x264[@]}"
        if ((run == runs)); then
            ff_stream="$(stream_summary "$work/ff.mp4")"
            mt_stream="$(stream_summary "$work/mt.mp4")"
            x264_options "$work/ff.mp4" >"$work/ff.options"
            x264_options "$work/mt.mp4" >"$work/mt.options"
        fi
        rm -f "$work/ff.mp4" "$work/mt.mp4" "$work/x264.mp4"
    done
    rm -f "$raw" "$yuv"

    med() { local -n values="$1"; printf '%s\n' "${values[@]}" | median; }
    ratios() { # numerator-array denominator-array
        local -n num="$1" den="$2"
        local i
        for ((i = 0; i < runs; i++)); do awk -v a="${num[i]}" -v b="${den[i]}" 'BEGIN {print a / b}'; done
    }
    ratio="$(ratios rec_fps ff_fps | median)"
    mt_ratio="$(ratios rec_fps mt_fps | median)"
    bound="$(ratios x264_fps mt_fps | median)"
    printf '%-12s %-10s %-6s | %7.1f | %7.1f %6.2f | %7.1f %6.2f | %7.1f %6.2f | %6.1f %6.1f %6.1f | %5.0f %5.0f %5.0f | %6.1f\n' \
        "$name" "$preset" "$frames" "$(med rec_fps)" "$(med ff_fps)" "$ratio" "$(med mt_fps)" "$mt_ratio" \
        "$(med x264_fps)" "$bound" "$(med rec_cpu)" "$(med ff_cpu)" "$(med mt_cpu)" "$(med rec_mem)" \
        "$(med ff_mem)" "$(med mt_mem)" "$(med driver_cpu)"
    details+=("$name: fps recorder $(printf '%.1f ' "${rec_fps[@]}")| ffmpeg $(printf '%.1f ' "${ff_fps[@]}")| matched $(printf '%.1f ' "${mt_fps[@]}")| x264 $(printf '%.1f ' "${x264_fps[@]}")")
    details+=("  movies: recorder $rec_stream; ffmpeg $ff_stream; matched $mt_stream")
    [[ -z $budget ]] && details+=("  the recorder's steps to faster settings, each run: $(printf '[%s] ' "${steps[@]}")")
    differences="$(diff "$work/rec.options" "$work/mt.options" | grep '^[<>]' | paste -sd' ' || true)"
    if [[ -n $differences ]]; then
        details+=("  x264 settings of recorder and matched DIFFER (< recorder, > matched): $differences")
    else
        details+=("  x264 settings of recorder and matched: identical")
    fi
    differences="$(diff "$work/rec.options" "$work/ff.options" | grep '^[<>]' | paste -sd' ' || true)"
    details+=("  x264 settings the ffmpeg command line adds (>) or lacks (<): $differences")
    summary+=("$name $size@$fps $preset $(med rec_fps) $(med ff_fps) $ratio $(med rec_mem) $(med ff_mem) $bound $mt_ratio $(med mt_mem)")
done

echo
printf '%s\n' "${details[@]}"
echo "Medians of $runs runs, $(nproc) cores."
# For bench/run.sh: one line per case.
printf 'RESULT %s\n' "${summary[@]}"
