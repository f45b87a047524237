#!/usr/bin/env bash
# Measures the SEAL backend on this machine, bootstrap included, and writes the
# optimiser's measures file resources/optimizer/seal.json. Run after a build, on an
# idle machine: bash bench/write_seal_measures.sh [build dir] [--large] [--bootstrap-only]
# (--large adds the bootstrap at 16384 slots, several GB: run it alone; --bootstrap-only
# measures the bootstraps alone and keeps the file's other measures).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
mkdir -p "$root/resources/optimizer"
# The bootstrap transforms are cached in a directory of this run only.
cache="$(mktemp -d)"
trap 'rm -rf "$cache"' EXIT
export NORVANTA_CACHE_DIR="$cache"
"$build/bench/bench_seal_measures" "$@" "$root/resources/optimizer/seal.json"
echo "wrote $root/resources/optimizer/seal.json"
