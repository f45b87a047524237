#!/usr/bin/env bash
# For changes to packaging (pyproject.toml, the install rules, what the module installs
# beside itself): installs the module both ways into fresh virtual environments and reads
# each as a user meets it (tests/python/test_pip_install.py, pytest mark "install"). The
# README's pip route runs as written, with pip's build isolation and the whole build of
# the module in a fresh folder (the bindings compile again: about 1000 s on two cores);
# the developer build tree installs through its own install rules, the route the test
# command checks alone; the two must lay out the same files. Builds the module in build/
# first; its arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh _pynorvanta_cppwrappers
PY=$(bash scripts/find-python.sh)
export NORVANTA_RESOURCES_DIR="$PWD/resources"
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
export PYTHONPATH="$PWD/build/python:$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
NORVANTA_TEST_LONG=1 exec "$PY" -m pytest -q -rs -p no:cacheprovider --durations=0 -m install \
  "$@" tests/python/test_pip_install.py
