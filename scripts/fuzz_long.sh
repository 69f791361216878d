#!/usr/bin/env bash
# A long libFuzzer run of one target in fork mode across several processes, for the
# execution counts recorded in docs/RELIABILITY.md. Files go to a RAM disk when there is one.
# Usage: scripts/fuzz_long.sh TARGET [SECONDS=1800] [PROCESSES=4]
# Prints the total number of executions and stops with status 1 on a failing input, which
# is left in build-fuzz/artifacts/ (scripts/fuzz.sh, run by make test, tries it again first).
# JOBS: parallel build jobs (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."
target=$1
seconds=${2:-1800}
processes=${3:-4}
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVARN_FUZZ=ON \
  -DKVARN_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "$target" >/dev/null
corpus="$build/corpus/$target"
mkdir -p "$corpus" "$build/artifacts"
[ -d "fuzz/seeds/$target" ] && cp -n fuzz/seeds/"$target"/* "$corpus"/ 2>/dev/null || true
[ -d /dev/shm ] && export TMPDIR=/dev/shm
log="$build/$target-long.log"
status=0
"$build/fuzz/$target" -fork="$processes" -max_total_time="$seconds" -artifact_prefix="$build/artifacts/$target-" \
  "$corpus" >"$log" 2>&1 || status=$?
# Fork mode reports the running total of executions on each status line ("#N: cov: ...").
total=$(grep -oE '^#[0-9]+:' "$log" | tail -1 | tr -d '#:')
# The run stops at its first failing input; each one found is left as a file.
crashes=$(find "$build/artifacts" -maxdepth 1 -name "$target-*" | wc -l)
echo "$target: ${total:-0} executions in ${seconds}s on $processes processes, exit $status, crashes ${crashes:-0}"
ls "$build"/artifacts/"$target"-* 2>/dev/null && exit 1
exit "$status"
