#!/usr/bin/env bash
# Installs what is missing, builds, checks the include directions, and runs every test
# (C++ and Python). Every part runs even when an earlier one fails; the times are
# printed at the end, and the exit status is non-zero when any part failed.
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
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 1500) || rc=1

if ls tests/python/test_*.py >/dev/null 2>&1; then
  PYTHONPATH="$PWD/build/python:$PWD/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$PY" -m pytest -q tests/python || rc=1
fi
done_at=$(date +%s)
echo "build time: $((built - start)) s, test time: $((done_at - built)) s"
exit $rc
