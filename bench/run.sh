#!/usr/bin/env bash
# Builds what the benchmarks need, runs all three and prints a summary against the targets.
#
#   bench/run.sh [case...]         everything (about ten minutes on two cores), or the
#                                  recording cases named (see record_vs_ffmpeg.sh)
#   BUILD=dir RUNS=n bench/run.sh  another build folder (default build/), n runs per recording
#
# Run it on an otherwise idle machine: the recordings use every core.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
export BUILD="$build"

[[ -f "$build/CMakeCache.txt" ]] || { echo "run.sh: no build in $build; run tools/dev.sh build first" >&2; exit 1; }
cmake --build "$build" --target PelloriRecorder PelloriRecorder-fake pellori_demo pellori_small_pages pellori_bench_preview pellori_bench_wave >/dev/null

log="$(mktemp "${TMPDIR:-/tmp}/pellori-bench-log.XXXXXX")"
trap 'rm -f "$log"' EXIT

echo "== Recording: PelloriRecorder against the ffmpeg command line"
"$root/bench/record_vs_ffmpeg.sh" "$@" | tee "$log" | grep --line-buffered -v '^RESULT '
echo
echo "== Preview pictures"
"$build/bin/pellori_bench_preview" | tee -a "$log"
echo
echo "== WAV writer"
"$build/bin/pellori_bench_wave" | tee -a "$log"

verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {ok = op == ">=" ? v >= t : op == "<=" ? v <= t : v < t; print ok ? "met" : "NOT MET"}'; }

echo
echo "== Summary (medians)"
printf '%-52s %12s %10s  %s\n' "" measured target ""
while read -r _ name size_fps preset rec_fps ff_fps ratio rec_mem ff_mem bound mt_ratio mt_mem; do
    size="${size_fps%@*}"
    fps="${size_fps#*@}"
    case "$size" in
    3840x2160) want=1.5 ;;
    *) want=1.2 ;;
    esac
    label="$name $preset: recorder fps / ffmpeg command fps"
    [[ $name == *-camera ]] && label="$name $preset (recorder with its steps): fps / ffmpeg"
    printf '%-52s %11.2fx %10s  %s\n' "$label" "$ratio" ">= ${want}x" \
        "$(verdict "$ratio" ">=" "$want")"
    printf '%-52s %11.2fx %10s  %s (x264 alone: %.2fx)\n' "$name: against ffmpeg with identical x264 settings" \
        "$mt_ratio" ">= ${want}x" "$(verdict "$mt_ratio" ">=" "$want")" "$bound"
    printf '%-52s %8.0f MiB %6.0f MiB  %s\n' "$name: recorder peak memory vs identical settings" "$rec_mem" "$mt_mem" \
        "$(verdict "$rec_mem" "<=" "$mt_mem")"
    printf '%-52s %8.0f MiB %6.0f MiB  %s\n' "$name: recorder peak memory vs the ffmpeg command" "$rec_mem" "$ff_mem" \
        "$(verdict "$rec_mem" "<=" "$ff_mem")"
    if [[ $name == slides-* ]]; then
        case "$size" in
        3840x2160) need=30 ;;
        *) need=60 ;;
        esac
        printf '%-52s %8.1f fps %6s fps  %s\n' "$name: recorder against real time" "$rec_fps" ">= $need" "$(verdict "$rec_fps" ">=" "$need")"
    elif [[ $name == *-camera ]]; then
        need="$(awk -v f="$fps" 'BEGIN {print 1.2 * f}')"
        printf '%-52s %8.1f fps %6s fps  %s\n' "$name: recorder against 1.2x real time" "$rec_fps" ">= $need" "$(verdict "$rec_fps" ">=" "$need")"
    fi
done < <(grep '^RESULT ' "$log")
preview="$(awk '/^  total/ {print $2}' "$log")"
printf '%-52s %9.2f ms %7s ms  %s\n' "preview picture, CPU of one core" "$preview" "< 5" "$(verdict "$preview" "<" 5)"
awk '/million frames\/s/ {printf "%-52s %7.1f M/s %10s\n", "WAV writer, " $1 " " $2 " " $3 " " $4 ", input frames", $5, "-"}' "$log"
