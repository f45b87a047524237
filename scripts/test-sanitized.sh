#!/usr/bin/env bash
# Builds everything with the address and undefined-behaviour sanitizers into
# ./build-san and runs every test (C++ and Python) there. Slow (several times the
# plain run): a check to run before a release, not part of the test command.
# Arguments are passed to ctest (e.g. -R Protocol).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit $?
PY=$(bash scripts/find-python.sh)
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANTA_SANITIZE=ON \
  -DNORVANTA_BUILD_BENCH=OFF -DNORVANTA_PYTHON="$PY" >build-san-configure.log ||
  { cat build-san-configure.log; exit 1; }
cmake --build build-san -j "$(nproc)" || exit 1

export NORVANTA_RESOURCES_DIR="$PWD/resources"
# The Go runtime of the lattigo library and OpenMP keep memory for the life of the
# process by design; leaks are checked by the fuzzing targets, which hold neither.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
rc=0
(cd build-san && ctest --output-on-failure -j "$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" \
  --timeout 6000 "$@") || rc=1

# CPython is not built with the sanitizers: their runtime must come first in the
# process, and libstdc++ with it so that exceptions cross the module's boundary.
if [ $# -eq 0 ]; then
  ASAN_LIB=$(g++ -print-file-name=libasan.so)
  UBSAN_LIB=$(g++ -print-file-name=libubsan.so)
  STDCXX_LIB=$(g++ -print-file-name=libstdc++.so)
  LD_PRELOAD="$ASAN_LIB $UBSAN_LIB $STDCXX_LIB" PYTHONPATH="$PWD/build-san/python" \
    "$PY" -m pytest -q -p no:cacheprovider tests/python || rc=1
fi
exit $rc
