#!/usr/bin/env bash
# Builds the library with the address and undefined-behaviour sanitizers into
# ./build-fuzz and runs the saved-object loader fuzzer.
# usage: tests/fuzz/run_saveable_fuzz.sh [seconds=300] [seed=1]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANTA_SANITIZE=ON \
  -DNORVANTA_BUILD_TESTS=OFF -DNORVANTA_BUILD_PYTHON=OFF -DNORVANTA_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target norvanta -j "${NORVANTA_JOBS:-4}"
lib=$(dirname "$(find build-fuzz -name 'libnorvanta.so' | head -1)")
# The lattigo context loader joins when the build has the lattigo backend.
extra=()
if cmake --build build-fuzz --target norvanta_lattigo -j "${NORVANTA_JOBS:-4}" >/dev/null 2>&1; then
  latlib=$(dirname "$(find build-fuzz -name 'libnorvanta_lattigo.so' | head -1)")
  extra=(-DNORVANTA_HAVE_LATTIGO=1 -L"$latlib" -Wl,--no-as-needed -lnorvanta_lattigo -Wl,--as-needed
         -Wl,-rpath,"$PWD/$latlib")
fi
c++ -std=c++17 -O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer -fopenmp \
  -Isrc -Itests tests/fuzz/SaveableFuzz.cpp -L"$lib" -lnorvanta -Wl,-rpath,"$PWD/$lib" \
  "${extra[@]}" -o build-fuzz/saveable_fuzz
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 build-fuzz/saveable_fuzz "${1:-300}" "${2:-1}"
