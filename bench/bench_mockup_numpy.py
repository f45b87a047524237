"""numpy reference of bench_mockup: times one operation on complex arrays.

Usage: bench_mockup_numpy.py add|multiply|rotate|negate|addScalar SLOTS RUNS [complex128|clongdouble]
Prints the median seconds of one operation over RUNS runs, after one untimed run.
"""
import statistics
import sys
import time

import numpy as np


def median_seconds(f, runs):
    f()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    kind, n, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    dtype = np.dtype(sys.argv[4] if len(sys.argv) > 4 else "complex128")
    idx = np.arange(n)
    state = {"a": np.exp(1j * 0.001 * idx).astype(dtype)}
    b = np.exp(-1j * 0.002 * idx).astype(dtype)
    a = state["a"]
    if kind == "add":
        print(median_seconds(lambda: np.add(a, b, out=a), runs))
    elif kind == "multiply":
        print(median_seconds(lambda: np.multiply(a, b, out=a), runs))
    elif kind == "negate":
        print(median_seconds(lambda: np.negative(a, out=a), runs))
    elif kind == "addScalar":
        print(median_seconds(lambda: np.add(a, 0.5, out=a), runs))
    else:

        def rotate():
            state["a"] = np.roll(state["a"], -1)

        print(median_seconds(rotate, runs))


if __name__ == "__main__":
    main()
