#!/usr/bin/env bash
# Installs what is missing, builds, checks the include directions, and runs every test
# (C++ and Python); its arguments go to ctest (e.g. -LE heavy). Where SEAL or OpenFHE
# is in the build, the tests whose expectations depend on the set of backends run once
# more with both left out of the registry, as on a machine that has lattigo only.
# Every part runs even when an earlier one fails; the tests that were killed (with
# their signal and memory figures) and those that skipped (with why), and the wall and
# CPU times of each part, are printed at the end, and the exit status is non-zero when
# any part failed.
#
# The C++ tests run in one ctest pool on every core (each light program's suite in one
# process, tests/GTestSuites.cmake), then the Python tests on pytest-xdist's workers, as
# many as there are cores and as the available memory holds (a file's tests on one
# worker), then those that run again without the optional backends.
#
# With NORVANTA_TEST_LONG=1 the heavy tests (pytest mark "heavy", ctest label "heavy")
# take up to tens of GB and run in a lane of their own beside the others, one at a time:
# each spends nearly all its time on one core; those that fit beside the light lane come
# first. A heavy test checks at its start that the memory available covers its peak, a
# margin, and what the light lane may still take (the figure in the file that
# NORVANTA_TEST_MEMORY_BESIDE names); where it does not, the test waits for the light
# lane to end and checks again. In the default run no test needs more than a few GB, and
# the heavy ones run in the pools with the others.
set -uo pipefail
cd "$(dirname "$0")/.."
logs=$PWD/build/Testing/Temporary
mkdir -p "$logs"

# Wall and CPU seconds (user and system) of each part, for the closing table; bash's
# `times` counts the commands this shell has waited for. The heavy lane's are counted by
# this shell once it has ended, whichever part then runs: a part beside it takes its
# CPU seconds from what `times` wrote in the subshell that ran it (part_end's file).
cpu_in() {
  awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] }
                 printf "%d", t }' "$1" 2>/dev/null
}
cpu_now() { times >"$logs/times.txt"; cpu=$(cpu_in "$logs/times.txt"); }
parts=()
part_start() { part_wall=$(date +%s); cpu_now; part_cpu=$cpu; }
part_end() {
  local used
  cpu_now
  if [ -n "${2:-}" ]; then used=$(cpu_in "$2"); else used=$((cpu - part_cpu)); fi
  parts+=("$1|$(($(date +%s) - part_wall))|${used:-0}")
}

all_start=$(date +%s)
part_start
bash scripts/build.sh || exit $?
part_end "build"
PY=$(bash scripts/find-python.sh)

rc=0
bash scripts/check-includes.sh || rc=1

export NORVANTA_RESOURCES_DIR="$PWD/resources"
# Tests run side by side; idle OpenMP workers sleep instead of spinning on the cores.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
export PYTHONPATH="$PWD/build/python:$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
# The runs' JUnit reports hold the skips and what each test printed; a stopped run
# leaves none. ctest's console output names the signal that ended a test.
rm -f "$logs"/ctest*.xml "$logs"/pytest*.xml "$logs"/*.status "$logs"/*.times \
  "$logs"/*-state*.txt "$logs"/heavy-times*.txt
long=
case "${NORVANTA_TEST_LONG:-0}" in ""|0) ;; *) long=1 ;; esac
# ctest keeps what a passed test printed in its report, where the skipped cases of a suite
# that passed are read from (scripts/list_skips.py).
ctest_run=(ctest --output-on-failure --timeout 1500 --test-output-size-passed 4000000)
# pytest-xdist's workers: one per core, as many as the memory available holds at
# NORVANTA_PYTEST_WORKER_GB (2 GB) each.
workers=$(bash scripts/pytest-workers.sh)
pytest_run=("$PY" -m pytest -q -rs -n "$workers" --dist loadfile)
echo "test: the Python tests run on $workers workers"
# In the long run the heavy tests run in a lane of their own, out of the light pools.
light=()
pytest_light=()
[ -z "$long" ] || { light=(-LE heavy); pytest_light=(-m "not heavy"); }
has_python_tests=
! ls tests/python/test_*.py >/dev/null 2>&1 || has_python_tests=1

# What the light lane may still need available, in GB, read by each heavy test at its
# start; 0 once the lane has ended. Its tests take little themselves (below 1 GB each but
# two, 1.3 and 2.4 GB; the Python run near 3 GB), but some compile for the memory
# available and want up to 10 GB of it to find the profile they check: with less, a
# search beside a heavy test finds another profile or none. Written whole at once, as
# the heavy tests read it; only the long run has a heavy lane to read it.
beside=$logs/memory-beside.txt
light_takes() { [ -z "$long" ] || { echo "$1" >"$beside.new" && mv "$beside.new" "$beside"; }; }
light_takes 10

# On a machine shared with other work, NORVANTA_HEAVY_LOCK names a lock file that every
# heavy run there takes (flock): the heavy tests then wait for the memory instead of
# skipping for want of it. The long run's two heavy lanes share it (their own ledger
# keeps them apart), where another heavy run of the machine takes it whole.
heavy_lock=()
[ -z "${NORVANTA_HEAVY_LOCK:-}" ] || heavy_lock=(flock -s "$NORVANTA_HEAVY_LOCK")
# A part of the heavy lanes: $1 names it (its output, report and status files), the rest
# are the run's own arguments; ctest's also takes the test command's arguments.
heavy_ctest() {
  local part=$1
  shift
  (cd build && "${heavy_lock[@]}" "${ctest_run[@]}" -L heavy "$@" \
     --output-junit "$logs/ctest-heavy-$part.xml" "${ctest_args[@]}") \
    >"$logs/ctest-heavy-$part.txt" 2>&1
  echo $? >"$logs/ctest-heavy-$part.status"
}
heavy_pytest() {
  local part=$1
  shift
  rm -f "$logs/pytest-heavy-$part-state.txt"
  # The tests keep the state file current: a killed run's report names its test and memory.
  NORVANTA_PYTEST_STATE="$logs/pytest-heavy-$part-state.txt" "${heavy_lock[@]}" "$PY" -m pytest \
    -q -rs -p no:cacheprovider -m heavy "$@" --junitxml "$logs/pytest-heavy-$part.xml" \
    tests/python >"$logs/pytest-heavy-$part.txt" 2>&1
  echo $? >"$logs/pytest-heavy-$part.status"
}
ctest_args=("$@")
if [ -n "$long" ]; then
# Two heavy lanes, pytest's and ctest's, each one test at a time, beside the light lane and
# beside each other: a heavy test starts once the memory available covers its peak, what
# the light lane may still take and the peaks of the other lane's test under way (each
# keeps its peak in the ledger, NORVANTA_TEST_HEAVY_LEDGER, while it runs). In each lane
# the tests whose peak leaves the light lane its memory come first (pytest's that declare
# 9 GB or less, ctest's label "beside"), then the others, which wait for its end. Each
# part is a run of its own, with its report.
ledger=$logs/heavy-ledger
rm -rf "$ledger" && mkdir -p "$ledger"
(
  export NORVANTA_TEST_MEMORY_BESIDE=$beside NORVANTA_TEST_HEAVY_LEDGER=$ledger
  if [ -n "$has_python_tests" ]; then
    (
      parts=()
      part_start
      heavy_pytest beside --heavy-at-most 9
      heavy_pytest rest --heavy-above 9
      part_end "heavy Python tests, beside the others"
      printf '%s\n' "${parts[@]}" >"$logs/heavy-times-python.txt"
    ) &
  fi
  (
    parts=()
    part_start
    heavy_ctest beside -L beside
    heavy_ctest rest -LE beside
    part_end "heavy C++ tests, beside the others"
    printf '%s\n' "${parts[@]}" >"$logs/heavy-times-cpp.txt"
  ) &
  wait
) &
heavy_lane=$!
echo "test: the heavy tests run beside the others; their output: $logs/pytest-heavy-*.txt" \
  "and $logs/ctest-heavy-*.txt"
fi

part_start
(cd build && "${ctest_run[@]}" -j "$(nproc)" "${light[@]}" --output-junit "$logs/ctest.xml" "$@"
 s=$?; times >"$logs/ctest.times"; exit $s) 2>&1 | tee "$logs/ctest.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
part_end "C++ tests${long:+, light}" "$logs/ctest.times"

pytest_status=
if [ -n "$has_python_tests" ]; then
  part_start
  (NORVANTA_PYTEST_STATE="$logs/pytest-state.txt" "${pytest_run[@]}" "${pytest_light[@]}" \
     --junitxml "$logs/pytest.xml" tests/python; s=$?; times >"$logs/pytest.times"; exit $s) \
    2>&1 | tee "$logs/pytest.txt"
  pytest_status=${PIPESTATUS[0]}
  [ "$pytest_status" -eq 0 ] || rc=1
  part_end "Python tests${long:+, light}" "$logs/pytest.times"
fi
# The tests labelled "backends" (ctest) and marked "backends" (pytest) expect what the
# set of backends gives: they run again as a build without the optional backends sees
# them, with reports of their own, so that their skips and killed tests are listed too.
# They are light: in the long run they run in the light lane, beside the heavy one.
optional=$(cat build/optional-backends.txt 2>/dev/null)
without_status=
if [ -n "$optional" ]; then
  echo "test: again with $optional left out (NORVANTA_DISABLED_BACKENDS), as a lattigo-only build"
  part_start
  export NORVANTA_DISABLED_BACKENDS=$optional
  (cd build && "${ctest_run[@]}" -j "$(nproc)" -L backends -LE heavy \
     --output-junit "$logs/ctest-without.xml") 2>&1 | tee "$logs/ctest-without.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
  NORVANTA_PYTEST_STATE="$logs/pytest-without-state.txt" "${pytest_run[@]}" \
    -m "backends and not heavy" --junitxml "$logs/pytest-without.xml" tests/python 2>&1 \
    | tee "$logs/pytest-without.txt"
  without_status=${PIPESTATUS[0]}
  [ "$without_status" -eq 0 ] || rc=1
  unset NORVANTA_DISABLED_BACKENDS
  part_end "again without $optional"
fi

light_takes 0

# pytest's status 5 is a part that selected no test.
heavy_runs=()
if [ -n "$long" ]; then
  wait "$heavy_lane"
  for part in beside rest; do
    cat "$logs/ctest-heavy-$part.txt"
    [ "$(cat "$logs/ctest-heavy-$part.status" 2>/dev/null)" = 0 ] || rc=1
    heavy_runs+=(--ctest-junit "$logs/ctest-heavy-$part.xml"
                 --ctest-output "$logs/ctest-heavy-$part.txt")
    if [ -n "$has_python_tests" ]; then
      cat "$logs/pytest-heavy-$part.txt"
      status=$(cat "$logs/pytest-heavy-$part.status" 2>/dev/null || echo 1)
      [ "$status" -eq 0 ] || [ "$status" -eq 5 ] || rc=1
      heavy_runs+=(--pytest-junit "$logs/pytest-heavy-$part.xml" --pytest-status "$status"
                   --pytest-state "$logs/pytest-heavy-$part-state.txt")
    fi
  done
  for lane in python cpp; do
    [ ! -f "$logs/heavy-times-$lane.txt" ] || mapfile -t -O "${#parts[@]}" parts <"$logs/heavy-times-$lane.txt"
  done
fi

"$PY" scripts/list_skips.py --ctest-junit "$logs/ctest.xml" --ctest-output "$logs/ctest.txt" \
  ${pytest_status:+--pytest-junit "$logs/pytest.xml" --pytest-status "$pytest_status" \
                   --pytest-state "$logs/pytest-state.txt"} \
  "${heavy_runs[@]}"
if [ -n "$optional" ]; then
  "$PY" scripts/list_skips.py --title " (again without $optional)" \
    --ctest-junit "$logs/ctest-without.xml" --ctest-output "$logs/ctest-without.txt" \
    --pytest-junit "$logs/pytest-without.xml" --pytest-status "$without_status" \
    --pytest-state "$logs/pytest-without-state.txt"
fi
cpu_now
parts+=("in all|$(($(date +%s) - all_start))|$cpu")
echo "Times (wall and CPU, user and system):"
for p in "${parts[@]}"; do
  IFS='|' read -r name wall used <<<"$p"
  printf '  %-56s %6d s wall %7d s CPU\n' "$name" "$wall" "$used"
done
exit $rc
