#!/usr/bin/env bash
# Measures the lattigo backend on this machine and writes the optimiser's
# measures file resources/optimizer/lattigo.json. Run after a build, on an idle
# machine: bash bench/write_lattigo_measures.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
mkdir -p "$root/resources/optimizer"
"$build/bench/bench_lattigo_measures" "$root/resources/optimizer/lattigo.json"
echo "wrote $root/resources/optimizer/lattigo.json"
