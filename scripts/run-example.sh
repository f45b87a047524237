#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the end-to-end example in
# Python (encrypt numpy arrays, compute, decrypt, compare with numpy, save and reload).
# Shows which backends are in the build and why one is out, the build's progress,
# then the example; the whole build output is kept in build-example.log. Only the
# module and the libraries it links are built: the test and benchmark programs wait
# for scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "run-example: installing what is missing, configuring and building (a first build takes a while)"
set +e
bash scripts/build.sh _pynorvanta_cppwrappers 2>&1 | tee build-example.log \
  | grep --line-buffered -E "install-deps:|backend:|ccache:|^\[[0-9]+/[0-9]+\]|error|FAILED"
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -ne 0 ]; then
  echo "run-example: the build failed; its whole output is in build-example.log" >&2
  exit "$rc"
fi
PY=$(bash scripts/find-python.sh)
export NORVANTA_RESOURCES_DIR="${NORVANTA_RESOURCES_DIR:-$PWD/resources}"
echo "run-example: running examples/hello_norvanta.py"
PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" "$PY" examples/hello_norvanta.py
