#!/usr/bin/env bash
# Builds everything with the address, leak and undefined-behaviour sanitizers into
# ./build-san and runs every test (C++ and Python) there. Slow (several times the
# plain run): a check to run before a release, not part of the test command.
# Arguments are passed to ctest (e.g. -LE heavy to leave the heavy tests out);
# NORVANTA_SANITIZED_CTEST=none leaves the C++ tests out. NORVANTA_CMAKE_ARGS is passed
# to the configure step as in scripts/build.sh (e.g. -DCMAKE_PREFIX_PATH=/opt/seal), and
# NORVANTA_SANITIZED_PYTEST replaces the pytest arguments (default tests/python; "none"
# leaves the Python tests out). The Python tests run on pytest-xdist's workers, as in the
# test command, each counted at 4 GB (NORVANTA_PYTEST_WORKER_GB): the sanitizers about
# double what a test takes. Every report of the sanitizers is written to
# build-san/sanitizer-reports/<part>/ (ctest, pytest), in a folder named after the test
# that ran (one per case, for the processes that it starts too), and printed at the end:
# a report in a process that a test runs, or in a pytest worker that it stops, fails the
# run though the test's own output lost it. The reports that a test provokes on purpose
# (the HDF5 library's crash in the isolated reader on a fuzzed file, an impossible
# allocation refused) are listed apart as expected, each by the test that provokes it
# and its form (scripts/sanitizer_reports.py); any other fails the run. A run clears
# only the reports of the parts it runs, so that the two parts may run side by side as
# two runs. The wall time of each part is printed at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit $?
PY=$(bash scripts/find-python.sh)
times=()
part_start=$(date +%s)
part_end() { times+=("$(printf '  %-12s %6d s' "$1" $(($(date +%s) - part_start)))"); part_start=$(date +%s); }
# shellcheck disable=SC2086 # the extra arguments are a list, as in scripts/build.sh
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANTA_SANITIZE=ON \
  -DNORVANTA_BUILD_BENCH=OFF -DNORVANTA_PYTHON="$PY" ${NORVANTA_CMAKE_ARGS:-} \
  >build-san-configure.log || { cat build-san-configure.log; exit 1; }
grep -E "backend:" build-san-configure.log || true
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs where it is set, as in scripts/build.sh.
# Without the C++ part only the module that the Python tests load is built.
targets=()
[ "${NORVANTA_SANITIZED_CTEST:-}" != none ] || targets=(--target _pynorvanta_cppwrappers)
cmake --build build-san -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}" || exit 1
part_end build

export NORVANTA_RESOURCES_DIR="$PWD/resources"
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
reports=$PWD/build-san/sanitizer-reports
ran=()
# $1 names the part whose reports the sanitizers' options that it prints keep; the
# test programs and the Python tests send each test's reports to a folder of its own
# below (NORVANTA_SANITIZER_REPORTS). A report's file names the program that made it.
report_to() {
  rm -rf "${reports:?}/$1"
  mkdir -p "$reports/$1"
  echo "log_exe_name=1:log_path=$reports/$1"
}
# Leaks are reported: memory that the Go runtime of the lattigo library and OpenMP
# keep for the life of the process stays reachable, which the leak checker accepts.
# An impossible allocation (a corrupt size inside a dependency) fails as it does
# without the sanitizer, by std::bad_alloc, instead of stopping the process.
asan="abort_on_error=1:allocator_may_return_null=1"
ubsan="print_stacktrace=1:halt_on_error=1"
rc=0
if [ "${NORVANTA_SANITIZED_CTEST:-}" != none ]; then
  log=$(report_to ctest)
  ran+=("$reports/ctest")
  (cd build-san && NORVANTA_SANITIZER_REPORTS="$reports/ctest" \
    ASAN_OPTIONS="detect_leaks=1:$asan:$log/asan" UBSAN_OPTIONS="$ubsan:$log/ubsan" ctest --output-on-failure \
    -j "$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" --timeout 6000 "$@") || rc=1
  part_end "C++ tests"
fi

# CPython is not built with the sanitizers: their runtime must come first in the
# process, and libstdc++ with it so that exceptions cross the module's boundary. The
# interpreter does not free its own objects at exit, so leaks are not checked there.
PYTEST_ARGS=${NORVANTA_SANITIZED_PYTEST:-tests/python}
if [ "$PYTEST_ARGS" != none ]; then
  workers=$(bash scripts/pytest-workers.sh 4)
  echo "test-sanitized: the Python tests run on $workers workers"
  ASAN_LIB=$(g++ -print-file-name=libasan.so)
  UBSAN_LIB=$(g++ -print-file-name=libubsan.so)
  STDCXX_LIB=$(g++ -print-file-name=libstdc++.so)
  log=$(report_to pytest)
  ran+=("$reports/pytest")
  # shellcheck disable=SC2086 # a list of pytest arguments
  NORVANTA_SANITIZER_REPORTS="$reports/pytest" \
    ASAN_OPTIONS="detect_leaks=0:$asan:$log/asan" UBSAN_OPTIONS="$ubsan:$log/ubsan" \
    LD_PRELOAD="$ASAN_LIB $UBSAN_LIB $STDCXX_LIB" PYTHONPATH="$PWD/build-san/python" \
    "$PY" -m pytest -q -rs -p no:cacheprovider -n "$workers" --dist loadfile $PYTEST_ARGS || rc=1
  part_end "Python tests"
fi

[ ${#ran[@]} -eq 0 ] || "$PY" scripts/sanitizer_reports.py "${ran[@]}" || rc=1
echo "Times (wall):"
printf '%s\n' "${times[@]}"
exit $rc
