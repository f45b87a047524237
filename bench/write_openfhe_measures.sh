#!/usr/bin/env bash
# Writes resources/optimizer/openfhe-ckks.json, the OpenFHE CKKS backend's measures
# file: operation times at every chain index and saved tile sizes, measured on this
# machine by bench_openfhe_ctile.
#   usage: bench/write_openfhe_measures.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
mkdir -p resources/optimizer
OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive} "$BUILD/bench/bench_openfhe_ctile" --measures resources/optimizer/openfhe-ckks.json
echo "wrote resources/optimizer/openfhe-ckks.json"
