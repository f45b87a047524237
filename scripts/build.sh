#!/usr/bin/env bash
# Installs what is missing, configures and builds into ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
PY=$(bash scripts/find-python.sh)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANTA_PYTHON="$PY" ${NORVANTA_CMAKE_ARGS:-} >build-configure.log \
  || { cat build-configure.log; exit 1; }
grep -E "backend:|ccache:" build-configure.log || true
cmake --build build -j "$(nproc)"
