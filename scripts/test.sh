#!/usr/bin/env bash
# The run half of `make test`: the whole suite with ctest in the built test directory, then
# the fuzz stage. Both always run; the last two lines say how each went
# ("suite: N passed, N failed[, N skipped]", "fuzz: N passed, N failed"), and the exit status is 1 when
# anything failed. Usage: scripts/test.sh BUILD_DIR [JOBS] [FUZZ_SECONDS]
set -u
cd "$(dirname "$0")/.."
build=$1
jobs=${2:-2}
fuzz_seconds=${3:-5}

log="$build/ctest.log"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300) 2>&1 | tee "$log"
ctest_status=${PIPESTATUS[0]}
# ctest ends with "N% tests passed, F tests failed out of T".
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
if [ -n "$summary" ]; then
  total=$(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')
  failed=$(echo "$summary" | sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/')
  # Tests that did not run are listed after the summary: a skipped one is in its count, a
  # disabled one is not; neither has passed.
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$log")
  disabled=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Disabled\)$' "$log")
  suite_line="suite: $((total - failed - skipped)) passed, $failed failed"
  [ $((skipped + disabled)) -eq 0 ] || suite_line="$suite_line, $((skipped + disabled)) skipped"
  [ "$failed" -eq 0 ] && [ "$ctest_status" -eq 0 ] || status=1
else
  echo "suite: ctest gave no summary (exit status $ctest_status)"
  suite_line="suite: 0 passed, 1 failed"
  status=1
fi

if [ "$fuzz_seconds" != 0 ]; then
  JOBS=$jobs bash scripts/fuzz.sh "$fuzz_seconds" | tee "$build/fuzz.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  fuzz_line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed$' "$build/fuzz.log" | tail -1)
  if [ -z "$fuzz_line" ]; then
    fuzz_line="fuzz: 0 passed, 1 failed"
    status=1
  fi
else
  fuzz_line="fuzz: not run (FUZZ_SECONDS=0)"
fi
echo
echo "$suite_line"
echo "$fuzz_line"
exit $status
