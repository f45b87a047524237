#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the address and
# undefined-behaviour sanitizers into ./build-fuzz, then runs every target (or the
# named ones) with libFuzzer and with the plain random-mutation driver.
#
# usage: [NORVANTA_FUZZ_JOBS=n] tests/fuzz/run_fuzz.sh [seconds per target and driver=600]
#        [target ...]
#   targets: saveable tensor recordlinkage formats tensorcircuit lattigo seal openfhe
#   (the last three when their backends build);
#   NORVANTA_FUZZ_JOBS targets run side by side (default 1); NORVANTA_FUZZ_TIMEOUT is
#   the seconds one input may take before it counts as a hang (default 30; raise it on
#   a loaded machine, where set-up alone can take that long under the sanitizers).
#
# Each libFuzzer run starts from the seeds the target saves itself, kept with what
# libFuzzer adds in build-fuzz/corpus/<target>; findings (crash-*, leak-*,
# timeout-*, oom-*) go to build-fuzz/findings/<target>, and the contexts they
# load into to build-fuzz/state/<target>: a finding replays in a new process with
#   NORVANTA_FUZZ_STATE_DIR=build-fuzz/state/<target> build-fuzz/tests/fuzz/fuzz_<target>_libfuzzer <file>
# None of these belongs in the repository. Exits non-zero when any run reports a
# finding.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
[ $# -gt 0 ] && shift
bash scripts/install-deps.sh --fuzz

mkdir -p build-fuzz
# The library is instrumented for coverage (fuzzer-no-link) so that libFuzzer sees
# inside the loaders; only the fuzz binaries link libFuzzer itself.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORVANTA_SANITIZE=ON -DNORVANTA_FUZZ_LIBFUZZER=ON -DNORVANTA_BUILD_PYTHON=OFF \
  -DNORVANTA_BUILD_BENCH=OFF -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >build-fuzz/configure.log \
  || { cat build-fuzz/configure.log; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target the build defines (the backend ones only where their backend builds).
  mapfile -t targets < <(grep -oE '^build fuzz_[a-z]+_libfuzzer:' build-fuzz/build.ninja |
    sed -E 's/^build fuzz_([a-z]+)_libfuzzer:/\1/' | sort -u)
fi
binaries=()
for t in "${targets[@]}"; do binaries+=("fuzz_$t" "fuzz_${t}_libfuzzer"); done
cmake --build build-fuzz -j "${NORVANTA_JOBS:-3}" --target "${binaries[@]}"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The Go runtime of the lattigo library keeps its memory to the end of the process.
# An allocation above 2 GiB is a finding, not a refusal, for both drivers.
export ASAN_OPTIONS=detect_leaks=0:max_allocation_size_mb=2048
export NORVANTA_RESOURCES_DIR=$PWD/resources
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
# One target: libFuzzer, then the plain driver; the outcome goes to a file so that
# targets can run side by side.
run_target() {
  local t=$1 corpus=build-fuzz/corpus/$1 findings=build-fuzz/findings/$1 ok=0
  mkdir -p "$corpus" "$findings"
  export NORVANTA_FUZZ_STATE_DIR=$PWD/build-fuzz/state/$t
  echo "== $t: libFuzzer, $seconds s"
  NORVANTA_FUZZ_SEED_DIR=$corpus build-fuzz/tests/fuzz/fuzz_${t}_libfuzzer "$corpus" \
    -max_total_time="$seconds" -timeout="${NORVANTA_FUZZ_TIMEOUT:-30}" -rss_limit_mb=4096 -malloc_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 2>"$findings.log" \
    || { ok=1; tail -40 "$findings.log"; }
  grep -E "^stat::number_of_executed_units|^Done" "$findings.log" | sed "s/^/$t: /" || true
  echo "== $t: random mutation, $seconds s"
  build-fuzz/tests/fuzz/fuzz_$t "$seconds" "$RANDOM" 10 || ok=1
  echo $ok >"$findings.status"
}

# NORVANTA_FUZZ_JOBS targets at a time (default 1).
jobs=${NORVANTA_FUZZ_JOBS:-1}
for t in "${targets[@]}"; do
  rm -f "build-fuzz/findings/$t.status"
  run_target "$t" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
wait
status=0
for t in "${targets[@]}"; do
  [ "$(cat "build-fuzz/findings/$t.status" 2>/dev/null)" = 0 ] || { echo "$t: findings"; status=1; }
done
exit $status
