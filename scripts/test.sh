#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (C++ and Python).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/build.sh
built=$(date +%s)
PY=$(bash scripts/find-python.sh)

export NORVANTA_RESOURCES_DIR="$PWD/resources"
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 1500)

pyrc=0
if ls tests/python/test_*.py >/dev/null 2>&1; then
  PYTHONPATH="$PWD/build/python:$PWD/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$PY" -m pytest -q tests/python || pyrc=$?
fi
done_at=$(date +%s)
echo "build time: $((built - start)) s, test time: $((done_at - built)) s"
exit $pyrc
