#!/usr/bin/env bash
# Measures the lattigo backend on this machine and writes the optimiser's
# measures file resources/optimizer/lattigo.json: operation times and sizes,
# and the bootstraps of the bootstrappable presets that fit in the available
# memory (8 GB for 2^14 slots, 18 GB for 2^15), each in a process of its own.
# Run after a build, on an idle machine, alone: the bootstrapping keys take
# gigabytes.
#   bash bench/write_lattigo_measures.sh [build dir] [--bootstrap-only]
# --bootstrap-only measures the bootstraps alone and keeps the file's other measures.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
mkdir -p "$root/resources/optimizer"
"$build/bench/bench_lattigo_measures" "$@" "$root/resources/optimizer/lattigo.json"
echo "wrote $root/resources/optimizer/lattigo.json"
