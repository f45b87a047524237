"""numpy reference of bench_lattigo_fc: y = x @ W + b for x [B, IN] and W [IN, OUT].

Usage: bench_lattigo_fc_numpy.py B IN OUT REPS
Prints the mean seconds of one product with the bias addition.
"""
import sys
import time

import numpy as np


def main():
    b, n_in, n_out, reps = map(int, sys.argv[1:5])
    x = np.sin(0.01 * np.arange(b * n_in)).reshape(b, n_in)
    w = np.cos(0.01 * np.arange(n_in * n_out)).reshape(n_in, n_out)
    bias = np.arange(n_out, dtype=np.float64)
    y = x @ w + bias
    start = time.perf_counter()
    for _ in range(reps):
        y = x @ w + bias
    print((time.perf_counter() - start) / reps)


if __name__ == "__main__":
    main()
