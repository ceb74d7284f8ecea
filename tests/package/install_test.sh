#!/usr/bin/env bash
# The Debian package: built by CPack from the build folder, its dependencies found by
# dpkg-shlibdeps, installed with dpkg into a scratch root, where its programs answer --version
# and its manual pages are in place.
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cd "$build"
cpack -B "$scratch/package" >/dev/null
deb="$(ls "$scratch"/package/pellori_*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
for library in libavcodec libavformat libpulse0 libturbojpeg0; do
    [[ "$depends" == *"$library"* ]] || { echo "Depends lacks $library: $depends"; exit 1; }
done

# A root of its own: an empty dpkg database; the libraries the programs need are the host's.
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-not-root -i "$deb" >/dev/null
dpkg --root="$root" -L pellori | grep -qx /usr/bin/PelloriRecorder

for program in PelloriRecorder PelloriCamera; do
    version="$("$root/usr/bin/$program" --version | head -n 1)"
    [[ "$version" == "$program "* ]] || { echo "$program --version said: $version"; exit 1; }
    [[ -f "$root/usr/share/man/man1/$program.1" ]] || { echo "no manual page for $program"; exit 1; }
done
for absent in PelloriRecorder-fake PelloriCamera-fake pellori_tests pellori_demo; do
    [[ ! -e "$root/usr/bin/$absent" ]] || { echo "$absent is in the package"; exit 1; }
done
