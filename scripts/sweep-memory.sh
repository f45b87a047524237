#!/usr/bin/env bash
# The fine memory sweep: each of lattigo's operations that once ended the process between
# a refusal and a result, under every address-space limit 4 MiB apart across its window,
# twice a limit, on both roads (compiled in the child, or read back from a profile) and at
# one and four threads; every run must end in its result or in a refusal that says memory.
# About 5,000 child processes, two at a time: three to four hours on a quiet machine
# (NORVANTA_SWEEP_JOBS sets how many run at a time, NORVANTA_SWEEP_RUNS the runs a limit,
# NORVANTA_SWEEP_STEP_MIB the step). The long run (NORVANTA_TEST_LONG=1) takes the same
# test at a 64 MiB step, once a limit. Run after scripts/build.sh; prints the table of
# outcomes.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=$(bash scripts/find-python.sh)
export NORVANTA_RESOURCES_DIR="$PWD/resources"
export PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}"
export NORVANTA_TEST_LONG=1
export NORVANTA_SWEEP_STEP_MIB=${NORVANTA_SWEEP_STEP_MIB:-4}
export NORVANTA_SWEEP_RUNS=${NORVANTA_SWEEP_RUNS:-2}
exec "$PY" -m pytest -q -s -p no:cacheprovider \
  "tests/python/test_memory_sweep.py::test_lattigo_operations_at_fine_steps_across_their_windows" "$@"
