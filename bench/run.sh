#!/usr/bin/env bash
# Runs every benchmark against the build in build-dir:
#   bash bench/run.sh [build-dir] [visits] [nodes] [window-seconds] [start-ups] [scale-visits] [goal-rounds]
# visits: latency samples per question and side (1,000 or more for a p99); nodes: waiting
# nodes per side; scale-visits: callers waiting at once behind duskhost serve; goal-rounds:
# rounds of goals_bench (each starts the floor and the module on every side and board).
set -eu
build="${1:-build}"
visits="${2:-1000}"
nodes="${3:-64}"
window="${4:-10}"
startups="${5:-1000}"
scale="${6:-1000}"
rounds="${7:-100}"
duskhost="$build/tools/duskhost/duskhost"
echo "== goals_bench (each figure beside its goal and the floor's, one interleaved run)"
"$build/bench/goals_bench" "$build/kvarn" "$build/bench/floor" "$rounds"
echo "== visit_bench (start-up, waiting nodes, writes per side)"
"$build/bench/visit_bench" "$build/kvarn" "$nodes" "$window" "$startups" "$build/bench/floor"
echo "== dir_bench (a large board's directory: lookups, locks, a visit's start)"
"$build/bench/dir_bench" "$build/kvarn" "$build/bench/floor" 50
echo "== latency_bench (key in to answer out, beside the floor)"
"$build/bench/latency_bench" "$build/kvarn" "$duskhost" "$build/bench/floor" "$visits"
echo "== scale_bench ($scale visits waiting behind duskhost serve)"
"$build/bench/scale_bench" "$build/kvarn" "$duskhost" "$scale" "$window"
echo "== soak_bench (64 nodes, 2 visits each, a fifth hanging up)"
"$build/bench/soak_bench" "$build/kvarn" "$duskhost" 64 2
