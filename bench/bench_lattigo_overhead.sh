#!/usr/bin/env bash
# Compares the C++ wrappers over the lattigo interface library with the same
# lattigo calls made directly in Go, on this machine, and prints the ratios
# (target: below 1.05). The two sides take turns, round by round (ROUNDS, 5 by
# default), and each figure is the median of its rounds, so that a change in the
# machine's load reaches both alike.
# Run after a build: bash bench/bench_lattigo_overhead.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
rounds="${ROUNDS:-5}"
GO=$(command -v go || echo /usr/local/go/bin/go)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Benchmarks build on demand: the default build makes only those the tests run.
cmake --build "$build" --target bench_lattigo >/dev/null
# The Go benchmarks compiled once, so that each round times only the calls.
(cd "$root/lattigo_interface" && GOFLAGS="-mod=mod -buildvcs=false" "$GO" test -c -o "$work/go.test" .)

for ((r = 1; r <= rounds; r++)); do
  "$build/bench/bench_lattigo" | awk '$2 ~ /^[0-9.]+$/ {print $1, $2}' >>"$work/cpp"
  (cd "$root/lattigo_interface" && "$work/go.test" -test.run '^$' \
    -test.bench 'MulRelinRescale|Rotate|TileOps' -test.benchtime 50x) |
    awk '/^Benchmark/ {sub(/-[0-9]+$/, "", $1); print $1, $3}' >>"$work/go"
  echo "round $r of $rounds done"
done

# The median of a key's values in a file of "key value" lines.
median() {
  awk -v k="$2" '$1 == k {print $2}' "$1" | sort -g |
    awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.3f", a / b}'; }
line() {
  local c g
  c=$(median "$work/cpp" "$2")
  g=$(median "$work/go" "$3")
  echo "$1: C++ $c ns, Go $g ns, ratio $(ratio "$c" "$g")"
}
line "mul+relin+rescale" lattigo_mul_relin_rescale_ns BenchmarkMulRelinRescale
line "rotate" lattigo_rotate_ns BenchmarkRotate
echo "one cgo call: $(median "$work/cpp" lattigo_cgo_call_ns) ns"
# The backend's tile operations against the library calls they make, per ring degree.
for logN in 13 14 15; do
  for op in multiply rotate encodeEncrypt decryptDecode; do
    line "tile $op logN $logN" "ctile_${op}_${logN}_ns" "BenchmarkTileOps/${op}/logN=${logN}"
  done
done
for key in $(awk '$1 ~ /^ctile_64/ {print $1}' "$work/cpp" | sort -u); do
  echo "$key $(median "$work/cpp" "$key")"
done
