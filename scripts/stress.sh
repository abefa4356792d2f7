#!/usr/bin/env bash
# Runs the combined stress (tests/host/StressTest.cpp) over more seeds than CI does, for as long
# as asked, and prints each failing seed with the command that replays it.
#   scripts/stress.sh                     10 minutes, every profile, 4 runs at once
#   scripts/stress.sh --minutes 60 --profile uac2_headset --jobs 2
#   scripts/stress.sh --seeds 5000:200    those seeds once each, however long that takes
# Options:
#   --minutes M      stop starting runs after M minutes (default 10; with --seeds, no limit)
#   --first S        the first seed (default: one made from the time, printed); seeds go up from it
#   --seeds F:N      N seeds from F, each once, then stop
#   --profile P      only profile P, by its test-name prefix (uac1_headset, uac2_headset,
#                    uac1_asio_headset, v6_effects_headset); repeatable
#   --jobs N         runs at once (default 4)
#   --timeout S      real seconds after which a run that has not ended counts as hung (default 300)
#   --build DIR      build folder (default build; configured and built here when needed)
# Each run is one seed on one profile in a process of its own. Logs of failing runs stay in
# DIR/stress-logs/. The exit code is 1 when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=10
first=""
count=""
profiles=()
jobs=4
timeout_s=300
dir=build
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --first) first="$2"; shift 2 ;;
    --seeds) first="${2%%:*}"; count="${2##*:}"; shift 2 ;;
    --profile) profiles+=("$2"); shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    --build) dir="$2"; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "stress.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

# shellcheck source=scripts/build-options.sh
. "$(dirname "$0")/build-options.sh"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja "${kvx_build_options[@]}" >/dev/null
fi
cmake --build "$dir" --target stress_tests
program="$dir/tests/host/stress_tests"

if [ ${#profiles[@]} -eq 0 ]; then
  # The profiles the program runs, from its CI cases' names ("  ClientsInterleave/uac1_headset_1").
  mapfile -t profiles < <(KVX_STRESS_SEEDS=1 "$program" --gtest_list_tests |
                            sed -n 's|^  ClientsInterleave/\(.*\)_1\b.*|\1|p')
fi
[ -n "$first" ] || first=$(( $(date +%s) % 1000000 * 100 ))
logs="$dir/stress-logs"
mkdir -p "$logs"
deadline=$(( $(date +%s) + minutes * 60 ))
if [ -n "$count" ]; then span="$count seeds from $first"; else span="seeds from $first for $minutes minutes"; fi
echo "stress: profiles ${profiles[*]}; $span, $jobs at once; logs of failures in $logs"

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# One run; its verdict goes to $results/NAME.verdict ("ok", or the failure and its replay).
run_one() {
  local profile=$1 seed=$2
  local name="Seeds/StressTest.ClientsInterleave/${profile}_${seed}"
  local log="$results/${profile}_${seed}.log" rc=0 waited=0 hung=0 pid
  KVX_STRESS_SEEDS=$seed "$program" --gtest_filter="$name" >"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt "$timeout_s" ]; do
    sleep 1
    waited=$(( waited + 1 ))
  done
  if kill -0 "$pid" 2>/dev/null; then
    # A hang the machine did not report: where every thread is goes into the log first.
    hung=1
    if command -v gdb >/dev/null 2>&1; then
      echo "[stress.sh] no end after ${timeout_s} s; the threads' stacks:" >>"$log"
      gdb -p "$pid" -batch -ex "thread apply all bt" >>"$log" 2>&1 || true
    fi
    kill -KILL "$pid" 2>/dev/null || true
  fi
  { wait "$pid"; } 2>/dev/null || rc=$?
  local cause=""
  if [ $hung -eq 0 ] && [ $rc -eq 0 ]; then
    echo ok >"$results/${profile}_${seed}.verdict"
    rm -f "$log"
    return
  elif [ $hung -eq 1 ]; then
    cause="hung: no end after ${timeout_s} s and no report from the machine (stacks in the log)"
  elif grep -q '^\[machine\] ' "$log"; then
    cause="machine fault $(sed -n 's/^\[machine\] \([A-Z_]*\):.*/\1/p' "$log" | head -1)"
  elif grep -q 'a client call did not return' "$log"; then
    cause="a client call did not return"
  elif grep -q 'verifier fault' "$log"; then
    cause="verifier fault $(sed -n 's/.*verifier fault \([A-Z_]*\):.*/\1/p' "$log" | sort -u | tr '\n' ' ')"
  else
    cause="failed (exit $rc)"
  fi
  cp "$log" "$logs/${profile}_${seed}.log"
  {
    echo "FAIL $profile seed $seed: $cause"
    echo "  replay: KVX_STRESS_SEEDS=$seed $program --gtest_filter='$name'"
    echo "  log:    $logs/${profile}_${seed}.log"
  } >"$results/${profile}_${seed}.verdict"
  cat "$results/${profile}_${seed}.verdict"
}

seed=$first
running=0
started=0
while :; do
  if [ -n "$count" ]; then
    [ "$seed" -lt $(( first + count )) ] || break
  else
    [ "$(date +%s)" -lt "$deadline" ] || break
  fi
  for profile in "${profiles[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$(( running - 1 ))
    fi
    run_one "$profile" "$seed" &
    running=$(( running + 1 ))
    started=$(( started + 1 ))
  done
  seed=$(( seed + 1 ))
done
wait || true

failed=$(cat "$results"/*.verdict 2>/dev/null | grep -c '^FAIL' || true)
echo "stress: $started runs, seeds $first to $(( seed - 1 )), $(( started - failed )) passed, $failed failed"
if [ "$failed" -gt 0 ]; then
  cat "$results"/*.verdict | grep -A2 --no-group-separator '^FAIL'
  exit 1
fi
