"""numpy reference of bench_tile_mapping: gathers the tiles of a shape [N0/T0, N1/T1] from a
slot-to-element table, unused slots reading 0.

Usage: bench_tile_mapping_numpy.py N0 T0 N1 T1 REPS
Prints the mean seconds of filling every tile once.
"""
import sys
import time

import numpy as np


def main():
    n0, t0, n1, t1, reps = map(int, sys.argv[1:6])
    e0, e1 = -(-n0 // t0), -(-n1 // t1)
    # Tiles first dimension fastest; slots last dimension fastest; elements first
    # dimension fastest, as the library lays them out.
    tile1, tile0, s0, s1 = np.meshgrid(np.arange(e1), np.arange(e0), np.arange(t0), np.arange(t1),
                                       indexing="ij")
    i = tile0 * t0 + s0
    j = tile1 * t1 + s1
    idx = np.where((i < n0) & (j < n1), i + j * n0, n0 * n1).reshape(e0 * e1, t0 * t1)
    data = np.append(np.arange(n0 * n1, dtype=np.float64) * 0.5, 0.0)
    out = np.empty(idx.shape)

    def fill():
        np.take(data, idx, out=out)

    fill()
    start = time.perf_counter()
    for _ in range(reps):
        fill()
    print((time.perf_counter() - start) / reps)


if __name__ == "__main__":
    main()
