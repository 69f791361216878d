#!/usr/bin/env bash
# `make play`: one visit of the module in a demo host world under ./demo. make builds kvarn
# and duskhost before this runs; the world is made on first use with `duskhost new`. The
# closing lines name the commands that play again from this checkout (duskhost is not on
# the PATH until it is installed).
set -eu
build="${1:-build}"
duskhost="$build/tools/duskhost/duskhost"
kvarn="$build/kvarn"
if [ ! -x "$duskhost" ] || [ ! -x "$kvarn" ]; then
  echo "play.sh: $duskhost or $kvarn is missing; run make play (or make build) first" >&2
  exit 1
fi
if [ ! -e demo/PLAYER.DAT ]; then
  "$duskhost" new demo --kvarn "$kvarn"
fi
status=0
"$duskhost" play demo || status=$?
echo
# Each hint within 80 columns: a longer line wraps on the caller's terminal.
echo "Play again with: make play"
echo "         or by hand: $duskhost play demo"
echo "One visit per player a day: pick another player, or rm -r demo for a new world."
exit "$status"
