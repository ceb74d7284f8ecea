# Sourced by bench/talk.sh and bench/stop.sh: renders the talk's pages, pages 3 to 8 of
# libtasn1's manual (text, tables and headings; from the package libtasn1-doc), the long side
# 1080 pixels, into a temporary folder removed at exit, named by $pages. Needs pdftoppm
# (poppler-utils); tools/dev.sh build installs both.
pdf=/usr/share/doc/libtasn1-doc/libtasn1.pdf
command -v pdftoppm >/dev/null || { echo "$0: pdftoppm is missing (tools/dev.sh build installs poppler-utils)" >&2; exit 1; }
[[ -f $pdf ]] || { echo "$0: $pdf is missing (tools/dev.sh build installs libtasn1-doc)" >&2; exit 1; }
pages="$(mktemp -d "${TMPDIR:-/tmp}/pellori-pages.XXXXXX")"
trap 'rm -rf "$pages"' EXIT
pdftoppm -f 3 -l 8 -scale-to 1080 "$pdf" "$pages/page"
