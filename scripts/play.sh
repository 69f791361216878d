#!/usr/bin/env bash
# `make play`: one visit of the module in a demo host world under ./demo. The build is done
# by make before this runs; the world is made on first use with `duskhost new`.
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
exec "$duskhost" play demo
