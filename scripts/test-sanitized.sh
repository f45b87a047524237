#!/usr/bin/env bash
# Builds everything with the address, leak and undefined-behaviour sanitizers into
# ./build-san and runs every test (C++ and Python) there. Slow (several times the
# plain run): a check to run before a release, not part of the test command.
# Arguments are passed to ctest (e.g. -LE heavy to leave the heavy tests out); the
# Python tests run in any case. NORVANTA_CMAKE_ARGS is passed to the configure step
# as in scripts/build.sh (e.g. -DCMAKE_PREFIX_PATH=/opt/seal), and
# NORVANTA_SANITIZED_PYTEST replaces the pytest arguments (default tests/python;
# "none" leaves the Python tests out).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit $?
PY=$(bash scripts/find-python.sh)
# shellcheck disable=SC2086 # the extra arguments are a list, as in scripts/build.sh
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANTA_SANITIZE=ON \
  -DNORVANTA_BUILD_BENCH=OFF -DNORVANTA_PYTHON="$PY" ${NORVANTA_CMAKE_ARGS:-} \
  >build-san-configure.log || { cat build-san-configure.log; exit 1; }
grep -E "backend:" build-san-configure.log || true
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs where it is set, as in scripts/build.sh.
cmake --build build-san -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" || exit 1

export NORVANTA_RESOURCES_DIR="$PWD/resources"
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
# Leaks are reported: memory that the Go runtime of the lattigo library and OpenMP
# keep for the life of the process stays reachable, which the leak checker accepts.
# An impossible allocation (a corrupt size inside a dependency) fails as it does
# without the sanitizer, by std::bad_alloc, instead of stopping the process.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
rc=0
(cd build-san && ctest --output-on-failure -j "$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" \
  --timeout 6000 "$@") || rc=1

# CPython is not built with the sanitizers: their runtime must come first in the
# process, and libstdc++ with it so that exceptions cross the module's boundary. The
# interpreter does not free its own objects at exit, so leaks are not checked there.
PYTEST_ARGS=${NORVANTA_SANITIZED_PYTEST:-tests/python}
if [ "$PYTEST_ARGS" != none ]; then
  ASAN_LIB=$(g++ -print-file-name=libasan.so)
  UBSAN_LIB=$(g++ -print-file-name=libubsan.so)
  STDCXX_LIB=$(g++ -print-file-name=libstdc++.so)
  # shellcheck disable=SC2086 # a list of pytest arguments
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1" \
    LD_PRELOAD="$ASAN_LIB $UBSAN_LIB $STDCXX_LIB" PYTHONPATH="$PWD/build-san/python" \
    "$PY" -m pytest -q -p no:cacheprovider $PYTEST_ARGS || rc=1
fi
exit $rc
