#!/usr/bin/env bash
# Runs the door-layer benchmark: bash bench/run.sh [build-dir] [wait-seconds] [samples]
set -eu
build="${1:-build}"
"$build/bench/door_bench" "$build/tests/door_probe" "${2:-10}" "${3:-2000}"
