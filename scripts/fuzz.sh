#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds (default 5),
# keeping a corpus per target under build-fuzz/corpus. A target fails when libFuzzer exits
# with an error or leaves a failing input (crash-*, leak-*, timeout-*, oom-*), and when an
# input that failed before still fails. Every target is run; the last line is
# "fuzz: N passed, N failed", and the exit status is 1 when any failed. An input that takes
# longer than 30 s is a hang (libFuzzer's own limit is 20 minutes), and fails too.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   JOBS           parallel build jobs (default: the number of processors)
#   FUZZ_BUILD     the fuzz build directory (default build-fuzz)
#   FUZZ_PREBUILT  set to 1 to run the targets already in $FUZZ_BUILD/fuzz without building
set -u
cd "$(dirname "$0")/.."
seconds=${1:-5}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

if [ "${FUZZ_PREBUILT:-0}" != 1 ]; then
  if ! command -v clang++ >/dev/null 2>&1; then
    # setup.sh installs clang; without it there is nothing to run, and that is no pass.
    echo "fuzz: clang++ not found (scripts/setup.sh installs it)"
    echo "fuzz: 0 passed, ${#targets[@]} failed"
    exit 1
  fi
  mkdir -p "$build"
  if ! cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DKVARN_FUZZ=ON -DKVARN_TESTS=OFF >"$build/build.log" 2>&1 ||
     ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >>"$build/build.log" 2>&1; then
    cat "$build/build.log"
    echo "fuzz: the targets did not build"
    echo "fuzz: 0 passed, ${#targets[@]} failed"
    exit 1
  fi
fi

# The failing inputs a run of the target left in dir.
failing_inputs() {
  local dir=$1 target=$2
  find "$dir" -maxdepth 1 -type f \( -name "$target-crash-*" -o -name "$target-leak-*" \
    -o -name "$target-timeout-*" -o -name "$target-oom-*" \) 2>/dev/null | sort
}

passed=0
failed=0
failures=()
artifacts="$build/artifacts"
mkdir -p "$artifacts"
for target in "${targets[@]}"; do
  program="$build/fuzz/$target"
  corpus="$build/corpus/$target"
  log="$build/$target.log"
  mkdir -p "$corpus"
  [ -d "fuzz/seeds/$target" ] && cp -n fuzz/seeds/"$target"/* "$corpus"/ 2>/dev/null
  echo "fuzz: $target for ${seconds}s"
  ok=1
  if [ ! -x "$program" ]; then
    echo "fuzz: $target: $program is missing"
    ok=0
  fi
  # An input that failed in an earlier run is tried first: still failing, the target fails
  # without fuzzing; passing now, it is kept in the corpus as a seed and its file goes.
  if [ $ok = 1 ]; then
    while IFS= read -r input; do
      [ -n "$input" ] || continue
      if "$program" -timeout=30 "$input" >"$log" 2>&1; then
        cp "$input" "$corpus/" && rm -f "$input"
      else
        echo "fuzz: $target still fails on $input:"
        grep -E '^(==|SUMMARY)' "$log" | head -5
        ok=0
      fi
    done < <(failing_inputs "$artifacts" "$target")
  fi
  if [ $ok = 1 ]; then
    status=0
    "$program" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$corpus" >"$log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|Done|==|SUMMARY)' "$log"
    found=$(failing_inputs "$artifacts" "$target")
    if [ "$status" -ne 0 ] || [ -n "$found" ]; then
      echo "fuzz: $target failed (exit status $status; log $log)"
      [ -n "$found" ] && echo "fuzz: $target's failing input:" $found
      ok=0
    fi
  fi
  if [ $ok = 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$target")
  fi
done
[ $failed -gt 0 ] && echo "fuzz: failed: ${failures[*]}"
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
