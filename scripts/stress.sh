#!/usr/bin/env bash
# Runs the combined stress (tests/host/StressTest.cpp) over more seeds than CI does, for as long
# as asked, and prints each failing seed with the command that replays it.
#   scripts/stress.sh                     10 minutes, every profile, 4 runs at once
#   scripts/stress.sh --minutes 60 --profile uac2-headset --jobs 2
#   scripts/stress.sh --seeds 5000:200    those seeds once each, however long that takes
# Options:
#   --minutes M      stop starting runs after M minutes, a fraction too, but a second at least
#                    (0.017 is 1.02 s; default 10; with --seeds, no limit); the first seed always runs
#   --first S        the first seed (default: one made from the time, printed); seeds go up from it
#   --seeds F:N      N seeds from F, each once, then stop
#   --profile P      only profile P: its file name in sim/profiles (uac2-headset.json, or without
#                    .json) or the test's spelling (uac2_headset; a device the test makes of a
#                    profile, as uac2_headset_outputs, has only this one); repeatable. The
#                    profiles are those the program has: an unknown one is refused with their list
#   --jobs N         runs at once (default 4)
#   --timeout S      real seconds after which a run that has not ended counts as hung (default 300)
#   --build DIR      build folder (default build; configured and built here when needed)
#   --program P      run this stress program instead of DIR's (nothing is built)
# Each run is one seed on one profile in a process of its own, and passes only with the test's
# own verdict of success: a run that ends without one (no test matched, a crash) fails. Logs of
# failing runs stay in DIR/stress-logs/ (beside P with --program). The exit code is 1 when any run
# failed, 2 for a usage error.

set -euo pipefail
cd "$(dirname "$0")/.."

usage_error() {
  echo "stress.sh: $*" >&2
  exit 2
}
whole() { [[ "$2" =~ ^[0-9]+$ ]] || usage_error "$1 $2: a whole number is needed"; }

minutes=10
first=""
count=""
profiles=()
jobs=4
timeout_s=300
dir=build
program=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help)
      # The comment at the top, up to the first line that is not a comment.
      awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0"
      exit 0 ;;
  esac
  [ $# -ge 2 ] || usage_error "$1 needs a value (see --help)"
  case "$1" in
    --minutes)
      [[ "$2" =~ ^([0-9]+([.][0-9]*)?|[.][0-9]+)$ ]] || usage_error "--minutes $2: give minutes, e.g. 10 or 0.5"
      # The time is counted in whole seconds: under one is a request for no run.
      awk -v m="$2" 'BEGIN { exit !(m * 60 >= 1) }' ||
        usage_error "--minutes $2: $(awk -v m="$2" 'BEGIN { printf "%g", m * 60 }') s is under a second; give at least 0.017"
      minutes="$2" ;;
    --first) whole "$1" "$2"; first="$2" ;;
    --seeds)
      [[ "$2" =~ ^([0-9]+):([0-9]+)$ ]] || usage_error "--seeds $2: give FIRST:COUNT, e.g. 5000:200"
      [ "${BASH_REMATCH[2]}" -gt 0 ] || usage_error "--seeds $2: no seed to run; give a COUNT of at least 1"
      first="${BASH_REMATCH[1]}"; count="${BASH_REMATCH[2]}" ;;
    --profile) profiles+=("$2") ;;
    --jobs) whole "$1" "$2"; [ "$2" -gt 0 ] || usage_error "--jobs 0: at least one run at once"; jobs="$2" ;;
    --timeout) whole "$1" "$2"; timeout_s="$2" ;;
    --build) dir="$2" ;;
    --program) program="$2" ;;
    *) usage_error "unknown option $1 (see --help)" ;;
  esac
  shift 2
done

if [ -z "$program" ]; then
  # shellcheck source=scripts/build-options.sh
  . "$(dirname "$0")/build-options.sh"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja "${kvx_build_options[@]}" >/dev/null
  fi
  cmake --build "$dir" --target stress_tests
  program="$dir/tests/host/stress_tests"
  logs="$dir/stress-logs"
else
  [ -x "$program" ] || usage_error "--program $program: no such program"
  logs="$(dirname "$program")/stress-logs"
fi

# The profiles the program has, from its CI cases' names ("  ClientsInterleave/uac1_headset_1").
mapfile -t known < <(KVX_STRESS_SEEDS=1 "$program" --gtest_list_tests |
                       sed -n 's|^  ClientsInterleave/\(.*\)_1\b.*|\1|p')
[ ${#known[@]} -gt 0 ] || usage_error "$program lists no stress test"
if [ ${#profiles[@]} -eq 0 ]; then
  profiles=("${known[@]}")
else
  # A profile as its file is named (sim/profiles/uac2-headset.json) or as the tests spell it.
  for i in "${!profiles[@]}"; do
    p="${profiles[$i]##*/}"
    p="${p%.json}"
    p="${p//-/_}"
    found=0
    for k in "${known[@]}"; do [ "$k" = "$p" ] && found=1; done
    [ $found -eq 1 ] || usage_error "no stress test runs profile ${profiles[$i]}; the profiles are: ${known[*]}"
    profiles[$i]="$p"
  done
fi
[ -n "$first" ] || first=$(( $(date +%s) % 1000000 * 100 ))
mkdir -p "$logs"
deadline=$(( $(date +%s) + $(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 0.5 }') ))
if [ -n "$count" ]; then span="$count seeds from $first"; else span="seeds from $first for $minutes minutes"; fi
echo "stress: profiles ${profiles[*]}; $span, $jobs at once; logs of failures in $logs"

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# One run; its verdict goes to $results/NAME.verdict ("ok", or the failure and its replay).
run_one() {
  local profile=$1 seed=$2
  local test="ClientsInterleave/${profile}_${seed}"
  local name="Seeds/StressTest.$test"
  local log="$results/${profile}_${seed}.log" hung_mark="$results/${profile}_${seed}.hung"
  local rc=0 hung=0 pid watchdog
  KVX_STRESS_SEEDS=$seed "$program" --gtest_filter="$name" >"$log" 2>&1 &
  pid=$!
  # The run is waited for, not polled: a watchdog beside it ends one that outlives --timeout, a hang
  # the machine did not report, with where every thread is in the log first.
  (
    sleep "$timeout_s" &
    sleeper=$!
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    wait "$sleeper"
    kill -0 "$pid" 2>/dev/null || exit 0
    : >"$hung_mark"
    if command -v gdb >/dev/null 2>&1; then
      echo "[stress.sh] no end after ${timeout_s} s; the threads' stacks:" >>"$log"
      gdb -p "$pid" -batch -ex "thread apply all bt" >>"$log" 2>&1 || true
    fi
    kill -KILL "$pid" 2>/dev/null || true
  ) &
  watchdog=$!
  { wait "$pid"; } 2>/dev/null || rc=$?
  kill "$watchdog" 2>/dev/null || true
  { wait "$watchdog"; } 2>/dev/null || true
  [ ! -e "$hung_mark" ] || hung=1
  # Success is the test's own word for it: GoogleTest also exits 0 when its filter matched nothing.
  local verdict=0
  grep -q "^\[       OK \] $name" "$log" && grep -q '^\[  PASSED  \] 1 test\.' "$log" && verdict=1
  # The failure's kind (for the count by kind at the end) and its detail.
  local kind="" detail=""
  if [ $hung -eq 0 ] && [ $rc -eq 0 ] && [ $verdict -eq 1 ]; then
    echo ok >"$results/${profile}_${seed}.verdict"
    rm -f "$log"
    return
  elif [ $hung -eq 1 ]; then
    kind="hung"
    detail="no end after ${timeout_s} s and no report from the machine (stacks in the log)"
  elif grep -q '^\[machine\] ' "$log"; then
    kind="machine fault $(sed -n 's/^\[machine\] \([A-Z_]*\):.*/\1/p' "$log" | head -1)"
  elif grep -q 'a client call did not return' "$log"; then
    kind="a client call did not return"
    detail=$(sed -n 's/^\[stress\] [^:]*: \(.*\), called at.*/\1/p' "$log" | head -1)
  elif grep -q 'verifier fault' "$log"; then
    kind="verifier fault $(sed -n 's/.*verifier fault \([A-Z_]*\):.*/\1/p' "$log" | sort -u | tr '\n' ' ')"
  elif grep -q ' JUDGE [A-Z_]*: ' "$log"; then
    kind="judge $(sed -n 's/.* JUDGE \([A-Z_]*\): .*/\1/p' "$log" | sort -u | tr '\n' ' ')"
    detail=$(sed -n 's/.* JUDGE [A-Z_]*: \(.*\)/\1/p' "$log" | head -1)
  elif grep -q "^\[  FAILED  \] $name" "$log"; then
    kind="failed at $(sed -n 's/.*\/\([A-Za-z]*\.cpp:[0-9]*\): Failure$/\1/p' "$log" | head -1)"
    detail=$(grep -A2 -m1 ': Failure$' "$log" | sed -n '2,3p' | tr -s ' \n' ' ')
  elif ! grep -q "^\[ RUN      \] $name" "$log"; then
    kind="no verdict"
    detail="the program ran no test $test (exit $rc)"
  else
    kind="no verdict"
    detail="the test began and the program ended without one (exit $rc)"
  fi
  kind="${kind% }"
  cp "$log" "$logs/${profile}_${seed}.log"
  {
    echo "FAIL $profile seed $seed: $kind${detail:+: $detail}"
    echo "  replay: KVX_STRESS_SEEDS=$seed $program --gtest_filter='$name'"
    echo "  log:    $logs/${profile}_${seed}.log"
    echo "KIND $kind"
  } >"$results/${profile}_${seed}.verdict"
  grep -v '^KIND ' "$results/${profile}_${seed}.verdict"
}

seed=$first
running=0
started=0
while :; do
  if [ -n "$count" ]; then
    [ "$seed" -lt $(( first + count )) ] || break
  elif [ "$seed" -gt "$first" ]; then
    # The first seed always runs, on every profile, however the second turns.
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

# Read by find, not by a glob: an hour's runs are more names than one command line takes.
verdicts=$(find "$results" -name '*.verdict' -exec cat {} + 2>/dev/null || true)
passed=$(grep -c '^ok$' <<<"$verdicts" || true)
failed=$(grep -c '^FAIL' <<<"$verdicts" || true)
echo "stress: $started runs, seeds $first to $(( seed - 1 )), $passed passed, $failed failed"
if [ "$failed" -gt 0 ] || [ "$passed" -ne "$started" ]; then
  grep -A2 --no-group-separator '^FAIL' <<<"$verdicts" || true
  # One line per kind of failure, with how many runs had it.
  echo "stress: failures by kind:"
  sed -n 's/^KIND //p' <<<"$verdicts" | sort | uniq -c | sort -rn
  exit 1
fi
