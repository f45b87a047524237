#!/usr/bin/env bash
# Installs what is missing, builds, checks the include directions, and runs every test
# (C++ and Python); its arguments go to ctest (e.g. -LE heavy). Where SEAL or OpenFHE
# is in the build, the tests whose expectations depend on the set of backends run once
# more with both left out of the registry, as on a machine that has lattigo only.
# Every part runs even when an earlier one fails; the tests that were killed (with
# their signal and memory figures) and those that skipped (with why), and the times,
# are printed at the end, and the exit status is non-zero when any part failed. The
# heavy tests run after the others, one at a time: a heavy test checks the available
# memory when it starts, and nothing else of the run starts beside it afterwards.
set -uo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/build.sh || exit $?
built=$(date +%s)
PY=$(bash scripts/find-python.sh)

rc=0
bash scripts/check-includes.sh || rc=1

export NORVANTA_RESOURCES_DIR="$PWD/resources"
# Tests run side by side; idle OpenMP workers sleep instead of spinning on the cores.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
export PYTHONPATH="$PWD/build/python:$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
logs=$PWD/build/Testing/Temporary
mkdir -p "$logs"
# The runs' JUnit reports hold the skips and what each test printed; a stopped run
# leaves none. ctest's console output names the signal that ended a test.
rm -f "$logs"/ctest-*.xml "$logs"/pytest*.xml
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 1500 -LE heavy \
   --output-junit "$logs/ctest-light.xml" "$@") 2>&1 | tee "$logs/ctest.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
# On a machine shared with other work, NORVANTA_HEAVY_LOCK names a lock file that every
# heavy run there takes (flock): the heavy tests then wait for the memory instead of
# skipping for want of it.
heavy_lock=()
[ -z "${NORVANTA_HEAVY_LOCK:-}" ] || heavy_lock=(flock "$NORVANTA_HEAVY_LOCK")
(cd build && "${heavy_lock[@]}" ctest --output-on-failure --timeout 1500 -L heavy \
   --output-junit "$logs/ctest-heavy.xml" "$@") 2>&1 | tee -a "$logs/ctest.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || rc=1

pytest_status=
if ls tests/python/test_*.py >/dev/null 2>&1; then
  rm -f "$logs/pytest-state.txt"
  # The tests keep the state file current: a killed run's report names its test and memory.
  NORVANTA_PYTEST_STATE="$logs/pytest-state.txt" "$PY" -m pytest -q -rs \
    --junitxml "$logs/pytest.xml" tests/python 2>&1 | tee "$logs/pytest.txt"
  pytest_status=${PIPESTATUS[0]}
  [ "$pytest_status" -eq 0 ] || rc=1
fi
tested=$(date +%s)

# The tests labelled "backends" (ctest) and marked "backends" (pytest) expect what the
# set of backends gives: they run again as a build without the optional backends sees
# them, with reports of their own, so that their skips and killed tests are listed too.
optional=$(cat build/optional-backends.txt 2>/dev/null)
without_status=
if [ -n "$optional" ]; then
  echo "test: again with $optional left out (NORVANTA_DISABLED_BACKENDS), as a lattigo-only build"
  export NORVANTA_DISABLED_BACKENDS=$optional
  (cd build && ctest --output-on-failure -j "$(nproc)" --timeout 1500 -L backends -LE heavy \
     --output-junit "$logs/ctest-without.xml") 2>&1 | tee "$logs/ctest-without.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
  rm -f "$logs/pytest-without-state.txt"
  NORVANTA_PYTEST_STATE="$logs/pytest-without-state.txt" "$PY" -m pytest -q -rs \
    -m "backends and not heavy" --junitxml "$logs/pytest-without.xml" tests/python 2>&1 \
    | tee "$logs/pytest-without.txt"
  without_status=${PIPESTATUS[0]}
  [ "$without_status" -eq 0 ] || rc=1
  unset NORVANTA_DISABLED_BACKENDS
fi
done_at=$(date +%s)

"$PY" scripts/list_skips.py --ctest-junit "$logs/ctest-light.xml" --ctest-junit "$logs/ctest-heavy.xml" \
  --ctest-output "$logs/ctest.txt" ${pytest_status:+--pytest-junit "$logs/pytest.xml"} \
  ${pytest_status:+--pytest-status "$pytest_status"} --pytest-state "$logs/pytest-state.txt"
if [ -n "$optional" ]; then
  "$PY" scripts/list_skips.py --title " (again without $optional)" \
    --ctest-junit "$logs/ctest-without.xml" --ctest-output "$logs/ctest-without.txt" \
    --pytest-junit "$logs/pytest-without.xml" --pytest-status "$without_status" \
    --pytest-state "$logs/pytest-without-state.txt"
fi
echo "build time: $((built - start)) s, test time: $((tested - built)) s${optional:+, again without $optional: $((done_at - tested)) s}"
exit $rc
