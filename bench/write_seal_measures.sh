#!/usr/bin/env bash
# Measures the SEAL backend on this machine, bootstrap included, and writes the
# optimiser's measures file resources/optimizer/seal.json: the CPU time of every
# operation and the sizes at every slot count and chain index SEAL offers. Run after a
# build, alone (the deepest chains' keys take gigabytes at 16384 slots):
#   bash bench/write_seal_measures.sh [build dir] [--large] [--bootstrap-only | --no-bootstrap | --reference-only]
# (--large adds the bootstrap at 16384 slots, several GB; --bootstrap-only measures the
# bootstraps alone and keeps the file's other measures; --no-bootstrap measures all but
# the bootstraps and keeps the file's; --reference-only measures the reference of the
# machine's speed that compile scales the times by, against the file's table, and keeps
# the rest; a whole run writes it and the date with the table). With NORVANTA_MEASURE_SLOTS=512,1024 (say) it
# measures those slot counts alone and keeps the file's others, so that the large ones
# can run apart under the machine's lock.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
mkdir -p "$root/resources/optimizer"
# The bootstrap transforms are cached in a directory of this run only.
cache="$(mktemp -d)"
trap 'rm -rf "$cache"' EXIT
export NORVANTA_CACHE_DIR="$cache"
# Idle OpenMP threads sleep: the measures are CPU times.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
# Benchmarks build on demand: the default build makes only those the tests run.
cmake --build "$build" --target bench_seal_measures >/dev/null
"$build/bench/bench_seal_measures" "$@" "$root/resources/optimizer/seal.json"
echo "wrote $root/resources/optimizer/seal.json"
