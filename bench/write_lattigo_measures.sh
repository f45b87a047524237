#!/usr/bin/env bash
# Measures the lattigo backend on this machine and writes the optimiser's measures
# file resources/optimizer/lattigo.json: the CPU time of every operation and the sizes
# at every slot count and chain index lattigo offers, and the bootstraps of the
# bootstrappable presets that fit in the available memory (8 GB for 2^14 slots, 18 GB
# for 2^15), each in a process of its own. Run after a build, alone: the bootstrapping
# keys take gigabytes.
#   bash bench/write_lattigo_measures.sh [build dir] [--bootstrap-only | --no-bootstrap | --reference-only]
# --bootstrap-only measures the bootstraps alone and keeps the file's other measures;
# --no-bootstrap measures all but the bootstraps and keeps the file's; --reference-only
# measures the reference of the machine's speed that compile scales the times by, against
# the file's table, and keeps the rest (a whole run writes it and the date with the table). With
# NORVANTA_MEASURE_SLOTS=512,1024 (say) it measures those slot counts alone and keeps
# the file's others.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
mkdir -p "$root/resources/optimizer"
# Idle OpenMP threads sleep: the measures are CPU times.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
# Benchmarks build on demand: the default build makes only those the tests run.
cmake --build "$build" --target bench_lattigo_measures >/dev/null
"$build/bench/bench_lattigo_measures" "$@" "$root/resources/optimizer/lattigo.json"
echo "wrote $root/resources/optimizer/lattigo.json"
