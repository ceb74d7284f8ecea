#!/usr/bin/env bash
# Installs what the project needs (only what is missing), builds, and runs the demo, the
# tests or the benchmarks. Safe to run again: every step is idempotent.
#
#   tools/dev.sh demo [driver options]   install, build, record a demo movie into out/
#   tools/dev.sh test                    install, build, run every test
#   tools/dev.sh build                   install and build only
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"

packages=(
    build-essential cmake ninja-build pkg-config
    libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libx264-dev libyuv-dev
    libturbojpeg0-dev libpulse-dev nlohmann-json3-dev libutf8proc-dev libxxhash-dev
    googletest libgtest-dev
    ffmpeg pulseaudio pulseaudio-utils
    python3 python3-jsonschema nodejs poppler-utils libtasn1-doc
    pipewire pipewire-pulse wireplumber dbus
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

build_all() {
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build"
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
    build_all
    start_sound_server
    start_pipewire_server
    cd "$build"
    exec ctest --output-on-failure -j2
    ;;
build)
    install_missing
    build_all
    ;;
*)
    echo "usage: tools/dev.sh demo|test|build" >&2
    exit 2
    ;;
esac
