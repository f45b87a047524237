#!/usr/bin/env bash
# Writes resources/optimizer/openfhe-ckks.json, the OpenFHE CKKS backend's measures
# file: the CPU time of every operation and the sizes at every slot count and chain
# index OpenFHE offers, with the shapes of the contexts measured, measured on this
# machine by bench_openfhe_ctile, and the bootstraps of the slot counts whose bootstrap
# needs at most 3 GB. With NORVANTA_MEASURE_SLOTS=512,1024 (say) it measures those slot
# counts alone and keeps the file's others; --bootstrap-only measures the bootstraps
# alone and keeps every other measure, --no-bootstrap the others alone, --reference-only
# the reference of the machine's speed that compile scales the times by, against the
# file's table (a whole run writes it and the date with the table).
#   usage: bench/write_openfhe_measures.sh [BUILD_DIR] [--bootstrap-only | --no-bootstrap | --reference-only]
#   (BUILD_DIR default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  BUILD=$1
  shift
fi
mkdir -p resources/optimizer
# Benchmarks build on demand: the default build makes only those the tests run.
cmake --build "$BUILD" --target bench_openfhe_ctile >/dev/null
OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive} "$BUILD/bench/bench_openfhe_ctile" --measures resources/optimizer/openfhe-ckks.json "$@"
echo "wrote resources/optimizer/openfhe-ckks.json"
