#!/usr/bin/env bash
# The closing stages of `make test` on stand-in programs: scripts/fuzz.sh fails a target whose
# fuzzer exits with an error or leaves any one kind of failing input, retries the inputs of
# earlier failures, and runs every target; scripts/test.sh fails when the suite or the fuzz
# stage failed and ends with the two summary lines.
set -u
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
problems=0

# A stand-in fuzzer: how it behaves is read from $FAKE_MODES/<target> (one word):
#   pass | crash | leak | timeout | exit (exit 1, no input left) | crash-on-input (fails when
#   run on a file that holds "bad", passes when fuzzing)
make_fuzzer() {
  cat >"$1" <<'STUB'
#!/usr/bin/env bash
name=$(basename "$0")
mode=$(cat "$FAKE_MODES/$name")
prefix=
for arg in "$@"; do
  case $arg in
    -artifact_prefix=*) prefix=${arg#-artifact_prefix=} ;;
    -*) ;;
    *) [ -f "$arg" ] && grep -q bad "$arg" && { echo "SUMMARY: stand-in crash"; exit 77; }
       [ -f "$arg" ] && { echo "Executed $arg"; exit 0; } ;;
  esac
done
echo "$name fuzzing" >>"$FAKE_MODES/runs"
case $mode in
  pass|crash-on-input) echo "Done 10 runs in 1 second(s)"; exit 0 ;;
  crash|leak|timeout) echo bad >"${prefix}$mode-0123"; echo "SUMMARY: stand-in $mode"; exit 77 ;;
  exit) echo "==1== ERROR: stand-in"; exit 1 ;;
  planted-quiet) echo bad >"${prefix}timeout-4567"; exit 0 ;;
esac
STUB
  chmod +x "$1"
}

# Runs fuzz.sh on stand-ins for the targets given as name=mode; sets out and status.
run_fuzz() {
  local dir="$work/case$RANDOM$RANDOM"
  mkdir -p "$dir/build/fuzz" "$dir/modes"
  local names=()
  for pair in "$@"; do
    names+=("${pair%%=*}")
    echo "${pair#*=}" >"$dir/modes/${pair%%=*}"
    make_fuzzer "$dir/build/fuzz/${pair%%=*}"
  done
  case_dir=$dir
  [ -n "${LEFT_OVER:-}" ] && { mkdir -p "$dir/build/artifacts"; echo "$LEFT_OVER" >"$dir/build/artifacts/${names[0]}-crash-old"; }
  out=$(FUZZ_PREBUILT=1 FUZZ_BUILD="$dir/build" FAKE_MODES="$dir/modes" \
        bash "$repo/scripts/fuzz.sh" 1 "${names[@]}" 2>&1)
  status=$?
}

expect() {  # description, expected status, expected last line
  local last
  last=$(printf '%s\n' "$out" | tail -1)
  if [ "$status" -ne "$2" ] || [ "$last" != "$3" ]; then
    echo "FAILED: $1: status $status (wanted $2), last line \"$last\" (wanted \"$3\")"
    printf '%s\n' "$out" | sed 's/^/    /'
    problems=$((problems + 1))
  fi
}

run_fuzz a_fuzz=pass b_fuzz=pass
expect "every target passes" 0 "fuzz: 2 passed, 0 failed"
for mode in crash leak timeout exit planted-quiet; do
  run_fuzz a_fuzz=$mode
  expect "a fuzzer that ends with $mode" 1 "fuzz: 0 passed, 1 failed"
done
run_fuzz a_fuzz=crash b_fuzz=pass
expect "a failing target does not stop the next" 1 "fuzz: 1 passed, 1 failed"
grep -q '^b_fuzz fuzzing$' "$case_dir/modes/runs" || { echo "FAILED: b_fuzz never ran"; problems=$((problems + 1)); }

LEFT_OVER=bad run_fuzz a_fuzz=crash-on-input
expect "an earlier failing input that still fails" 1 "fuzz: 0 passed, 1 failed"
grep -q 'a_fuzz fuzzing' "$case_dir/modes/runs" 2>/dev/null &&
  { echo "FAILED: fuzzed on although an old input still fails"; problems=$((problems + 1)); }
LEFT_OVER=good run_fuzz a_fuzz=crash-on-input
expect "an earlier failing input that passes now" 0 "fuzz: 1 passed, 0 failed"
[ -f "$case_dir/build/corpus/a_fuzz/a_fuzz-crash-old" ] && [ ! -e "$case_dir/build/artifacts/a_fuzz-crash-old" ] ||
  { echo "FAILED: the mended input was not moved into the corpus"; problems=$((problems + 1)); }

dir="$work/missing"; mkdir -p "$dir/build/fuzz"
out=$(FUZZ_PREBUILT=1 FUZZ_BUILD="$dir/build" bash "$repo/scripts/fuzz.sh" 1 gone_fuzz 2>&1); status=$?
expect "a target that was not built" 1 "fuzz: 0 passed, 1 failed"

# scripts/test.sh with a stand-in ctest (the summary and status given) and a stand-in for
# every fuzz target, the first of them behaving as the mode given, the others passing.
targets=()
for source in "$repo"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
count=${#targets[@]}
run_tests() {  # suite summary, ctest status, fuzz mode of the first target
  local dir="$work/t$RANDOM$RANDOM"
  mkdir -p "$dir/bin" "$dir/build/fuzz" "$dir/modes"
  printf '#!/bin/sh\necho "%s"\nexit %s\n' "$1" "$2" >"$dir/bin/ctest"
  chmod +x "$dir/bin/ctest"
  for target in "${targets[@]}"; do
    echo pass >"$dir/modes/$target"
    make_fuzzer "$dir/build/fuzz/$target"
  done
  echo "$3" >"$dir/modes/${targets[0]}"
  out=$(PATH="$dir/bin:$PATH" FUZZ_PREBUILT=1 FUZZ_BUILD="$dir/build" FAKE_MODES="$dir/modes" \
        bash "$repo/scripts/test.sh" "$dir/build" 1 1 2>&1)
  status=$?
  fuzz_line=$(printf '%s\n' "$out" | tail -1)
  out=$(printf '%s\n' "$out" | sed '$d')  # the suite line is then the last
}
expect_fuzz_line() {
  [ "$fuzz_line" = "$1" ] || { echo "FAILED: fuzz line \"$fuzz_line\" (wanted \"$1\")"; problems=$((problems + 1)); }
}
run_tests "100% tests passed, 0 tests failed out of 12" 0 pass
expect "suite and fuzz pass" 0 "suite: 12 passed, 0 failed"
expect_fuzz_line "fuzz: $count passed, 0 failed"
run_tests "75% tests passed, 3 tests failed out of 12" 8 pass
expect "the suite fails" 1 "suite: 9 passed, 3 failed"
expect_fuzz_line "fuzz: $count passed, 0 failed"
run_tests "100% tests passed, 0 tests failed out of 12" 0 crash
expect "the fuzz stage fails" 1 "suite: 12 passed, 0 failed"
expect_fuzz_line "fuzz: $((count - 1)) passed, 1 failed"
run_tests "100% tests passed, 0 tests failed out of 320

The following tests did not run:
	17 - Needs.Root (Skipped)
	298 - Shares.One (Disabled)
	299 - Shares.Two (Disabled)" 0 pass
expect "skipped and disabled tests are no passes" 0 "suite: 319 passed, 0 failed, 3 skipped"
run_tests "Errors while running CTest" 8 pass
expect "ctest gives no summary" 1 "suite: 0 passed, 1 failed"

[ $problems -eq 0 ] && echo "all cases passed"
exit $((problems > 0))
