"""numpy reference of bench_tensor: times a matrix product and a 2-D convolution.

Usage: bench_tensor_numpy.py matmul N REPS | bcast N REPS | add N REPS | conv ROWS COLS CH BATCH FR FC NF STRIDE PAD REPS
Prints the mean seconds of one operation.
"""
import sys
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def timed(f, reps):
    f()
    start = time.perf_counter()
    for _ in range(reps):
        f()
    return (time.perf_counter() - start) / reps


def main():
    kind = sys.argv[1]
    rng = np.random.default_rng(1)
    if kind == "matmul":
        n, reps = int(sys.argv[2]), int(sys.argv[3])
        a = rng.random((n, n))
        b = rng.random((n, n))
        print(timed(lambda: a @ b, reps))
    elif kind in ("bcast", "add"):
        n, reps = int(sys.argv[2]), int(sys.argv[3])
        a = rng.random((n, n))
        b = rng.random((n,)) if kind == "bcast" else rng.random((n, n))
        print(timed(lambda: a + b, reps))
    else:
        rows, cols, ch, batch, fr, fc, nf, stride, pad, reps = map(int, sys.argv[2:12])
        img = rng.random((batch, rows, cols, ch))
        filt = rng.random((fr, fc, ch, nf))

        def conv():
            x = np.pad(img, ((0, 0), (pad, pad), (pad, pad), (0, 0)))
            win = sliding_window_view(x, (fr, fc), axis=(1, 2))[:, ::stride, ::stride]
            return np.einsum("bhwcij,ijcn->bhwn", win, filt, optimize=True)

        print(timed(conv, reps))


if __name__ == "__main__":
    main()
