"""numpy peer of bench_mockup: one operation on complex arrays, timed call by call.

Usage: bench_mockup_numpy.py add|multiply|rotate|negate|addScalar SLOTS [complex128|clongdouble]
Answers bench_mockup through numpy_peer.serve.
"""
import sys

import numpy as np

from numpy_peer import serve


def main():
    kind, n = sys.argv[1], int(sys.argv[2])
    dtype = np.dtype(sys.argv[3] if len(sys.argv) > 3 else "complex128")
    idx = np.arange(n)
    state = {"a": np.exp(1j * 0.001 * idx).astype(dtype)}
    b = np.exp(-1j * 0.002 * idx).astype(dtype)
    a = state["a"]
    if kind == "add":
        serve(lambda: np.add(a, b, out=a))
    elif kind == "multiply":
        serve(lambda: np.multiply(a, b, out=a))
    elif kind == "negate":
        serve(lambda: np.negative(a, out=a))
    elif kind == "addScalar":
        serve(lambda: np.add(a, 0.5, out=a))
    else:

        def rotate():
            state["a"] = np.roll(state["a"], -1)

        serve(rotate)


if __name__ == "__main__":
    main()
