#!/usr/bin/env bash
# Installs what the project needs (only what is missing), builds, and runs the demo, the
# tests or the benchmarks. Safe to run again: every step is idempotent.
#
#   tools/dev.sh demo [driver options]   install, build, record a demo movie into out/
#   tools/dev.sh test                    install, build, run every check (the stages below)
#   tools/dev.sh build                   install and build only
#   tools/dev.sh lengths                 build, then list any function over 60 lines
#
# The checks, each also on its own (README, "Checks"):
#   tools/dev.sh asan                    clang build with AddressSanitizer, UndefinedBehavior-
#                                        Sanitizer, LeakSanitizer, the thread-safety analysis and
#                                        the fuzz targets (build-asan/); every test under it
#   tools/dev.sh tsan                    clang build with ThreadSanitizer (build-tsan/); the tests
#                                        that start threads or processes under it
#   tools/dev.sh fuzz [seconds] [target...]
#                                        each fuzz target (all by default) for `seconds` (60)
#                                        from a copy of its seed corpus, two at a time
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
asan_build="$root/build-asan"
tsan_build="$root/build-tsan"

packages=(
    build-essential cmake ninja-build pkg-config
    libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libx264-dev libyuv-dev
    libturbojpeg0-dev libpulse-dev nlohmann-json3-dev libutf8proc-dev libxxhash-dev
    googletest libgtest-dev
    ffmpeg pulseaudio pulseaudio-utils
    python3 python3-jsonschema nodejs poppler-utils libtasn1-doc mate-backgrounds
    pipewire pipewire-pulse wireplumber dbus
    clang-14 libclang-rt-14-dev llvm-14 python3-clang-14
)

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}"
        local sudo=()
        ((EUID == 0)) || sudo=(sudo)
        "${sudo[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# No function of the project longer than 60 lines, as libclang measures them in every file the
# g++ build compiles (Debian's python3-clang-14, so the system's python3, not another one on PATH).
function_lengths() {
    /usr/bin/python3 "$root/tools/function_lengths.py" "$build" "$@"
}

build_all() {
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build"
}

# The checking builds use clang: one ASan+UBSan build serves the tests and the fuzz targets, and
# clang is where the thread-safety annotations are checked.
build_asan() {
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPELLORI_SANITIZE=address -DPELLORI_FUZZ=ON >/dev/null
    cmake --build "$asan_build"
}

build_tsan() {
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPELLORI_SANITIZE=thread >/dev/null
    cmake --build "$tsan_build"
}

# Any sanitizer report ends the program that made it with a failure, in the tests and in every
# program they start (the children inherit these). With a folder given, the reports are also
# written there (one file a process), where the stage looks for them.
sanitizer_environment() {
    local supp="$root/tests/sanitizers" log=()
    [[ -n "${1:-}" ]] && log=(":log_path=$1/asan" ":log_path=$1/ubsan" ":log_path=$1/tsan")
    export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1${log[0]:-}"
    export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${log[1]:-}"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0${log[2]:-}"
}

# Tests held to real-time deadlines: a preview given 500 ms for its first picture or a second
# to send 15, a microphone that must deliver within 30 or 400 ms, a narration of 0.4 s within
# 0.8 s, sampled buffers 20 ms apart, kills at fixed moments that must find whole fragments, an
# export that must start writing within 10,000 polls of 1 ms (its teardown then waits for the
# two-hour export), and a termination signal timed against the recorder's start. A sanitizer
# slows the programs two to fifteen times, so under one these run for the sanitizers' reports
# alone; the g++ stage holds them to their assertions.
timing_tests='^(CameraProgram\.(AcceptsAnIdentifierOf1024Bytes|AsksForPermissionOnlyWhenUndecided|ChoosesTheRequestedOrTheDefaultCamera)|CameraProgram/CameraProgramStream\.|ExportTest\.CancelStopsTheExportAndRemovesThePartialMovie|PulseMicrophones\.RecordsTheSourcesSamplesUnchangedIn20MsBuffers|Microphone\.StoresTheFirstCaptureFailureForRecordAndStop|Narration\.(RecordsTheMicrophoneFromTheFirstFrame|FailuresKeepTheNarrationFile|StaysWithThePictureWhenTheMicrophoneClockDrifts|FramesSentBeforeTheRecorderIsReadyKeepTheNarrationInPlace)|Servers/RealMicrophone\.|DiagnosticLog\.SaysWhyAndChangesNothingElse|Interruptions\.ASignalBeforeTheFirstFrameFailsAsAStopWould|Recovery\.(KillSweep|TruncatedWorkingFilesGiveTheCompleteSamplesBeforeTheCut))'

# Runs ctest in a sanitizer build folder: the tests without deadlines must pass (a failing one
# runs up to twice more, for the deadlines no test states: a thread's tens of milliseconds on a
# busy machine), then the timing tests run once for their reports. Whatever the tests say, any
# sanitizer report written by any process fails the stage.
sanitized_ctest() {
    local folder="$1" reports="$1/sanitizer-reports" status=0
    shift
    rm -rf "$reports"
    mkdir -p "$reports"
    sanitizer_environment "$reports"
    (cd "$folder" && ctest --output-on-failure -j2 --repeat until-pass:3 -E "$timing_tests" "$@") || status=$?
    echo "The timing tests, for the sanitizers' reports (their assertions are not counted here):"
    (cd "$folder" && ctest -j2 -R "$timing_tests" | grep -E "tests passed|\*\*\*") || true
    if compgen -G "$reports/*" >/dev/null; then
        echo "Sanitizer reports ($reports):" >&2
        cat "$reports"/* >&2
        return 1
    fi
    return "$status"
}

# The whole suite under ASan, UBSan and LSan.
test_asan() {
    sanitized_ctest "$asan_build"
}

# The tests that start threads or processes: the writers, capture, the microphone, the export,
# the preview and the programs driven as processes. The rest is single-threaded arithmetic and
# parsing, which the ASan stage covers.
tsan_tests='^(VideoWriter|StreamedPayload|Sizes/StreamedPayloadParts|RecorderProcess|WriterProgress|PacketQueue|WaveFileTest|WaveRecovery|FakeCapture|Pulse|V4l2|Microphone|Servers/RealMicrophone|Narration\.|ExportTest|Preview|CameraProgram|PresenterCamera|ControlStream|Configuration|Recording|PresentationAudio|Recovery|VideoRecovery|RenderContextTest|WaitWhileProgressing|OwnerThreadDeathTest|ParentDeath|Interruptions|CommandLine|DeviceInventory|DeviceSelection|DevicePermission|DiagnosticLog|ExampleParents|EncoderThreads|NetworkShare|Schemas)'

test_tsan() {
    sanitized_ctest "$tsan_build" -R "$tsan_tests"
}

fuzz_targets=(control_stream control_loop configuration audio_block camera_request video_recovery wave_recovery)

# Runs one fuzz target for $2 seconds from a scratch copy of its seed corpus (the repository's
# stays as it is); its log and any crash, leak or timeout input go to build-asan/fuzz/<target>/.
fuzz_one() {
    local target="$1" seconds="$2"
    local work="$asan_build/fuzz/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus"
    cp -R "$root/tests/fuzz/$target/." "$work/corpus/"
    local dict=() extra=()
    [[ -f "$root/tests/fuzz/$target.dict" ]] && dict=(-dict="$root/tests/fuzz/$target.dict")
    # The preview target abandons exitPreview's locals on every exit (the program ends there),
    # so a leak check after each input would only slow it fiftyfold; LeakSanitizer still
    # checks the whole process when the run ends.
    [[ "$target" == camera_request ]] && extra=(-detect_leaks=0)
    # The targets' scratch files (working files of at most 8 MiB, synced to the disk as the
    # recorder syncs them) in memory where there is a memory file system: audio_block runs
    # more than twice as many inputs a second there.
    local scratch="$work"
    [[ -d /dev/shm && -w /dev/shm ]] && scratch="$(mktemp -d "/dev/shm/pellori-fuzz-$target.XXXXXX")"
    local status=0
    (cd "$work" && TMPDIR="$scratch" "$asan_build/bin/pellori_fuzz_$target" -max_total_time="$seconds" \
        -timeout=25 -print_final_stats=1 -artifact_prefix="$work/" "${dict[@]}" "${extra[@]}" corpus >"$work/log" 2>&1) || status=$?
    [[ $scratch != "$work" ]] && rm -rf "$scratch"
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo "?")
    if ((status == 0)); then
        echo "fuzz $target: $runs executions in ${seconds} s, nothing found"
    else
        echo "fuzz $target: FAILED (status $status) after $runs executions; log: $work/log" >&2
        tail -n 60 "$work/log" >&2
        return 1
    fi
}

run_fuzzers() {
    local seconds="${1:-60}"
    shift || true
    local targets=("$@")
    ((${#targets[@]})) || targets=("${fuzz_targets[@]}")
    sanitizer_environment
    # The fuzzer reports and stops on its own; these make a finding end it at once.
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    local failed=0 pids=() i
    for ((i = 0; i < ${#targets[@]}; i += 2)); do
        pids=()
        fuzz_one "${targets[i]}" "$seconds" & pids+=($!)
        if ((i + 1 < ${#targets[@]})); then
            fuzz_one "${targets[i + 1]}" "$seconds" & pids+=($!)
        fi
        for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    done
    return "$failed"
}

# Runs one stage of the checks and notes how long it took.
stage_times=()
stage() {
    local name="$1" start=$SECONDS
    shift
    echo "=== $name"
    "$@"
    stage_times+=("$(printf '%-22s %5d s' "$name" $((SECONDS - start)))")
}

print_stage_times() {
    echo "=== stage times"
    printf '%s\n' "${stage_times[@]}"
    echo "checks: ${#stage_times[@]} passed, 0 failed"
}

# The PulseAudio tests record from a real sound server. One that answers is reused (so this is
# idempotent); otherwise a private daemon with a null sink is started. CI runs as root with no
# session bus, where no user session or autospawn provides a server: the daemon then runs as
# root (it warns, into its log, and works) and listens on the default socket of this user,
# where every client, the tests included, looks.
start_sound_server() {
    if [[ -n "${PULSE_SERVER:-}" ]] && ! pactl info >/dev/null 2>&1; then
        echo "PULSE_SERVER=$PULSE_SERVER does not answer; using the default server"
        unset PULSE_SERVER
    fi
    pactl info >/dev/null 2>&1 && return 0
    local dir="$build/pulse"
    mkdir -p "$dir"
    cat >"$dir/server.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=pellori_null
PA
    pulseaudio --daemonize=yes --exit-idle-time=-1 --system=false --disallow-exit -n \
        -F "$dir/server.pa" --log-target="newfile:$dir/server.log" || true
    for _ in $(seq 50); do
        pactl info >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "The PulseAudio server did not start; see $dir/server.log" >&2
    return 1
}

# The same tests run against PipeWire through its PulseAudio layer, the other sound server of
# Linux desktops. Headless and as root it needs a runtime folder and a session bus of its own;
# everything lives in build/pipewire, and its PulseAudio socket is handed to the tests in
# PELLORI_PIPEWIRE_SERVER. A server that already answers there is reused.
start_pipewire_server() {
    local dir="$build/pipewire"
    local server="unix:$dir/pulse/native"
    if ! pactl -s "$server" info >/dev/null 2>&1; then
        rm -rf "$dir"
        mkdir -p -m 700 "$dir"
        (
            export XDG_RUNTIME_DIR="$dir" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
            dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --fork >/dev/null
            setsid pipewire >"$dir/pipewire.log" 2>&1 </dev/null &
            sleep 0.5
            setsid wireplumber >"$dir/wireplumber.log" 2>&1 </dev/null &
            setsid pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 </dev/null &
        )
        for _ in $(seq 50); do
            pactl -s "$server" info >/dev/null 2>&1 && break
            sleep 0.1
        done
    fi
    if pactl -s "$server" info >/dev/null 2>&1; then
        export PELLORI_PIPEWIRE_SERVER="$server"
    else
        echo "The PipeWire server did not start; see $dir/*.log. Its tests are skipped." >&2
    fi
}

command="${1:-}"
shift || true
case "$command" in
demo)
    install_missing
    build_all
    cd "$root"
    exec "$build/bin/pellori_demo" "$@"
    ;;
test)
    install_missing
    stage "build" build_all
    start_sound_server
    start_pipewire_server
    stage "tests" bash -c 'cd "$1" && ctest --output-on-failure -j2' _ "$build"
    stage "function lengths" function_lengths
    stage "asan+ubsan build" build_asan
    stage "asan+ubsan tests" test_asan
    stage "tsan build" build_tsan
    stage "tsan tests" test_tsan
    stage "fuzz (60 s a target)" run_fuzzers 60
    print_stage_times
    ;;
asan)
    install_missing
    build_asan
    start_sound_server
    start_pipewire_server
    test_asan
    ;;
tsan)
    install_missing
    build_tsan
    start_sound_server
    start_pipewire_server
    test_tsan
    ;;
fuzz)
    install_missing
    build_asan
    run_fuzzers "$@"
    ;;
build)
    install_missing
    build_all
    ;;
lengths)
    install_missing
    build_all
    function_lengths "$@"
    ;;
*)
    echo "usage: tools/dev.sh demo|test|build|lengths|asan|tsan|fuzz [seconds] [target...]" >&2
    exit 2
    ;;
esac
