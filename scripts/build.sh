#!/usr/bin/env bash
# Installs what is missing, configures and builds into ./build: every target, or
# only the targets given as arguments (and what they need), on CMAKE_BUILD_PARALLEL_LEVEL jobs
# where it is set, else one per core.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
PY=$(bash scripts/find-python.sh)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANTA_PYTHON="$PY" ${NORVANTA_CMAKE_ARGS:-} >build-configure.log \
  || { cat build-configure.log; exit 1; }
grep -E "backend:|ccache:" build-configure.log || true
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
