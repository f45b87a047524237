"""numpy peer of bench_tensor: a matrix product, an addition or a 2-D convolution, timed call by call.

Usage: bench_tensor_numpy.py matmul N | bcast N | add N | conv ROWS COLS CH BATCH FR FC NF STRIDE PAD
Answers bench_tensor through numpy_peer.serve.
"""
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from numpy_peer import serve


def main():
    kind = sys.argv[1]
    rng = np.random.default_rng(1)
    if kind == "matmul":
        n = int(sys.argv[2])
        a = rng.random((n, n))
        b = rng.random((n, n))
        serve(lambda: a @ b)
    elif kind in ("bcast", "add"):
        n = int(sys.argv[2])
        a = rng.random((n, n))
        b = rng.random((n,)) if kind == "bcast" else rng.random((n, n))
        serve(lambda: a + b)
    else:
        rows, cols, ch, batch, fr, fc, nf, stride, pad = map(int, sys.argv[2:11])
        img = rng.random((batch, rows, cols, ch))
        filt = rng.random((fr, fc, ch, nf))

        def conv():
            x = np.pad(img, ((0, 0), (pad, pad), (pad, pad), (0, 0)))
            win = sliding_window_view(x, (fr, fc), axis=(1, 2))[:, ::stride, ::stride]
            return np.einsum("bhwcij,ijcn->bhwn", win, filt, optimize=True)

        serve(conv)


if __name__ == "__main__":
    main()
