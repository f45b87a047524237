#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the end-to-end example in
# Python (encrypt numpy arrays, compute, decrypt, compare with numpy, save and reload).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >build-example.log 2>&1 || { cat build-example.log; exit 1; }
PY=$(bash scripts/find-python.sh)
export NORVANTA_RESOURCES_DIR="${NORVANTA_RESOURCES_DIR:-$PWD/resources}"
PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" "$PY" examples/hello_norvanta.py
