"""PlainModel.predict of a logistic regression called from Python beside the same call
made in C++, on a 100,000 x 64 float64 input.

Usage: bench_plain_predict_python.py PATH_TO_bench_plain_predict_calls [REPS]
(with the module on PYTHONPATH). The two sides run in alternating rounds in the same
run (the machine's load changes between rounds); figures are medians over the rounds.
The Python call converts the input array into a plain tensor (row-major numpy order
into the tensor's own storage order) and each output back; the C++ call starts from a
plain tensor, so the ratio is the price of those conversions. Target: ratio within 1.10.
"""
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import _pynorvanta_cppwrappers as m


def median(f, reps):
    f()
    t = []
    for _ in range(reps):
        start = time.perf_counter()
        f()
        t.append(time.perf_counter() - start)
    return statistics.median(t)


def main():
    exe = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    rounds = 3

    hp = m.PlainModelHyperParams()
    hp.number_of_features = 64
    hp.init_random_weights = True
    hp.logistic_regression_activation = m.LRActivation.SIGMOID_POLY_3
    model = m.LogisticRegressionPlain()
    model.init(hp, [], [])
    x = np.random.default_rng(1).uniform(-1, 1, (100000, 64))

    cpp, py = [], []
    for _ in range(rounds):
        out = subprocess.run([exe, str(reps)], capture_output=True, text=True, check=True,
                             env=os.environ).stdout
        cpp.append(float(out.split()[-1]))
        py.append(median(lambda: model.predict([x]), reps))
    c, p = statistics.median(cpp), statistics.median(py)
    print(f"predict 100000 x 64: python {p:.3e} s, c++ {c:.3e} s, ratio {p / c:.3f} "
          f"(target 1.10)", flush=True)


if __name__ == "__main__":
    main()
