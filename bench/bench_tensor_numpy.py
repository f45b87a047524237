"""numpy reference of bench_tensor: times a matrix product, an addition and a 2-D convolution.

Usage: bench_tensor_numpy.py matmul N RUNS | bcast N RUNS | add N RUNS | conv ROWS COLS CH BATCH FR FC NF STRIDE PAD RUNS
Prints the median seconds of one operation over RUNS runs, after one untimed run.
"""
import statistics
import sys
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def median_seconds(f, runs):
    f()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    kind = sys.argv[1]
    rng = np.random.default_rng(1)
    if kind == "matmul":
        n, runs = int(sys.argv[2]), int(sys.argv[3])
        a = rng.random((n, n))
        b = rng.random((n, n))
        print(median_seconds(lambda: a @ b, runs))
    elif kind in ("bcast", "add"):
        n, runs = int(sys.argv[2]), int(sys.argv[3])
        a = rng.random((n, n))
        b = rng.random((n,)) if kind == "bcast" else rng.random((n, n))
        print(median_seconds(lambda: a + b, runs))
    else:
        rows, cols, ch, batch, fr, fc, nf, stride, pad, runs = map(int, sys.argv[2:12])
        img = rng.random((batch, rows, cols, ch))
        filt = rng.random((fr, fc, ch, nf))

        def conv():
            x = np.pad(img, ((0, 0), (pad, pad), (pad, pad), (0, 0)))
            win = sliding_window_view(x, (fr, fc), axis=(1, 2))[:, ::stride, ::stride]
            return np.einsum("bhwcij,ijcn->bhwn", win, filt, optimize=True)

        print(median_seconds(conv, runs))


if __name__ == "__main__":
    main()
