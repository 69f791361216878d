#!/usr/bin/env bash
# Runs the door-layer and visit benchmarks:
#   bash bench/run.sh [build-dir] [wait-seconds] [samples] [nodes] [window-seconds] [start-ups]
# The soak is separate: build/bench/soak_bench build/kvarn build/tools/duskhost/duskhost
set -eu
build="${1:-build}"
"$build/bench/door_bench" "$build/tests/door_probe" "${2:-10}" "${3:-2000}"
"$build/bench/visit_bench" "$build/kvarn" "${4:-64}" "${5:-60}" "${6:-50}"
