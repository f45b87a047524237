#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the end-to-end example in
# Python (encrypt numpy arrays, compute, decrypt, compare with numpy, save and reload).
# Shows which backends are in the build and why one is out, the build's progress,
# then the example; the whole build output is kept in build-example.log. Only the
# module and the libraries it links are built: the test and benchmark programs wait
# for scripts/test.sh. The last line gives the exit status and the times of the build
# and the example (also appended to build-example.log).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
# The closing line, on the screen and at the end of the log.
finish() {
  echo "run-example: $1" | tee -a build-example.log
  exit "$2"
}
echo "run-example: installing what is missing, configuring and building (a first build takes a while)"
set +e
bash scripts/build.sh _pynorvanta_cppwrappers 2>&1 | tee build-example.log \
  | grep --line-buffered -E "install-deps:|backend:|ccache:|^\[[0-9]+/[0-9]+\]|error|FAILED"
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -ne 0 ]; then
  echo "run-example: the build failed; its whole output is in build-example.log" >&2
  finish "the build failed with exit status $rc after $(($(date +%s) - start)) s" "$rc"
fi
built=$(date +%s)
PY=$(bash scripts/find-python.sh)
export NORVANTA_RESOURCES_DIR="${NORVANTA_RESOURCES_DIR:-$PWD/resources}"
echo "run-example: running examples/hello_norvanta.py"
set +e
PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" "$PY" examples/hello_norvanta.py
rc=$?
set -e
finish "examples/hello_norvanta.py ended with exit status $rc; build $((built - start)) s, \
example $(($(date +%s) - built)) s" "$rc"
