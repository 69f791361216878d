#!/usr/bin/env bash
# Renders the README's screenshots (docs/images/*.png) from a real visit: a demo world is
# made, one visit is played on a pseudo-terminal and captured, and ansilove draws each
# screen. Run after a build: bash scripts/screenshots.sh [build-dir]
set -eu
build="${1:-build}"
if ! command -v ansilove >/dev/null 2>&1; then
  echo "screenshots.sh: ansilove is not installed; the screenshots are left as they are"
  exit 0
fi
for program in "$build/kvarn" "$build/tools/duskhost/duskhost"; do
  [ -x "$program" ] || { echo "screenshots.sh: $program is missing; build first" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O1 -o "$work/capture" scripts/screenshots.cpp $(pkg-config --cflags --libs vterm) -lutil
"$build/tools/duskhost/duskhost" new "$work/world" --kvarn "$build/kvarn" </dev/null >/dev/null
mkdir -p "$work/screens" docs/images
"$work/capture" "$work/screens" "$build/tools/duskhost/duskhost" "$work/world"
for screen in "$work/screens"/*.ans; do
  ansilove -q -c 80 -o "docs/images/$(basename "$screen" .ans).png" "$screen" >/dev/null
done
echo "screenshots.sh: $(ls "$work/screens" | wc -l) screens in docs/images"
