"""numpy reference of bench_mockup: times one operation on complex arrays.

Usage: bench_mockup_numpy.py add|multiply|rotate|negate|addScalar SLOTS REPS
Prints the mean seconds of one operation.
"""
import sys
import time

import numpy as np


def timed(f, reps):
    f()
    start = time.perf_counter()
    for _ in range(reps):
        f()
    return (time.perf_counter() - start) / reps


def main():
    kind, n, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    idx = np.arange(n)
    state = {"a": np.exp(1j * 0.001 * idx)}
    b = np.exp(-1j * 0.002 * idx)
    a = state["a"]
    if kind == "add":
        print(timed(lambda: np.add(a, b, out=a), reps))
    elif kind == "multiply":
        print(timed(lambda: np.multiply(a, b, out=a), reps))
    elif kind == "negate":
        print(timed(lambda: np.negative(a, out=a), reps))
    elif kind == "addScalar":
        print(timed(lambda: np.add(a, 0.5, out=a), reps))
    else:

        def rotate():
            state["a"] = np.roll(state["a"], -1)

        print(timed(rotate, reps))


if __name__ == "__main__":
    main()
