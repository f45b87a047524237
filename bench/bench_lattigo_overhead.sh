#!/usr/bin/env bash
# Compares the C++ wrappers over the lattigo interface library with the same
# lattigo calls made directly in Go, on this machine, and prints the ratios
# (target: below 1.05). Run after a build: bash bench/bench_lattigo_overhead.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
GO=$(command -v go || echo /usr/local/go/bin/go)

cpp=$("$build/bench/bench_lattigo")
echo "$cpp"
gobench=$(cd "$root/lattigo_interface" && GOFLAGS="-mod=mod -buildvcs=false" "$GO" test -run '^$' -bench 'MulRelinRescale|Rotate' -benchtime 200x .)
echo "$gobench" | grep -E '^Benchmark'

go_ns() { echo "$gobench" | awk -v n="$1" '$1 ~ "^"n {print $3}'; }
cpp_ns() { echo "$cpp" | awk -v n="$1" '$1 == n {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
echo "mul+relin+rescale: C++ $(cpp_ns lattigo_mul_relin_rescale_ns) ns, Go $(go_ns BenchmarkMulRelinRescale) ns, ratio $(ratio "$(cpp_ns lattigo_mul_relin_rescale_ns)" "$(go_ns BenchmarkMulRelinRescale)")"
echo "rotate:            C++ $(cpp_ns lattigo_rotate_ns) ns, Go $(go_ns BenchmarkRotate) ns, ratio $(ratio "$(cpp_ns lattigo_rotate_ns)" "$(go_ns BenchmarkRotate)")"
echo "one cgo call:      $(cpp_ns lattigo_cgo_call_ns) ns"

# The backend's tile operations against the library calls they make, per ring degree.
tiles=$(cd "$root/lattigo_interface" && GOFLAGS="-mod=mod -buildvcs=false" "$GO" test -run '^$' -bench 'TileOps' -benchtime 50x .)
echo "$tiles" | grep -E '^Benchmark'
for logN in 13 14 15; do
  for op in multiply rotate encodeEncrypt decryptDecode; do
    c=$(cpp_ns "ctile_${op}_${logN}_ns")
    g=$(echo "$tiles" | awk -v n="BenchmarkTileOps/${op}/logN=${logN}" 'index($1, n) == 1 {print $3}')
    echo "tile $op logN $logN: C++ $c ns, Go $g ns, ratio $(ratio "$c" "$g")"
  done
done
echo "$cpp" | grep '^ctile_64'
