"""Cost of tile-tensor calls made from Python beside the same calls made in C++.

Usage: bench_tile_tensor_python.py PATH_TO_bench_tile_tensor_calls [ADD_REPS BIG_REPS]
(with the module on PYTHONPATH). Both sides run on one thread on the clear-value
simulator, in the same run, in alternating rounds (the machine's load changes between
rounds); figures are medians over the rounds. Prints per call: Python seconds, C++ seconds, the ratio
and the difference. Targets: add at most 2 microseconds more per call; encode_encrypt
and decrypt_decode_double of 1,000,000 doubles within 1.10.
"""
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _pynorvanta_cppwrappers as m  # noqa: E402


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
    add_reps = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    big_reps = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    rounds = 5

    def cpp_round():
        out = subprocess.run([exe, str(add_reps // rounds), str(big_reps)], capture_output=True,
                             text=True, check=True,
                             env=dict(os.environ, OMP_NUM_THREADS="1")).stdout
        return {name: float(value) for name, value in (line.split() for line in out.split("\n") if line)}

    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(32, 3, 30, 10))
    enc = m.TTEncoder(he)
    a = enc.encode_encrypt(m.TTShape([4, 8]), np.full((4, 8), 0.5))
    b = enc.encode_encrypt(m.TTShape([4, 8]), np.full((4, 8), 0.5))
    add = a.add

    def hundred_adds():
        for _ in range(100):
            add(b)

    big = m.MockupContext()
    big.init(m.HeConfigRequirement.insecure(1024, 3, 30, 10))
    benc = m.TTEncoder(big)
    vals = np.tile(np.arange(1000) / 1000.0, (1000, 1))
    shape = m.TTShape([32, 32])
    box = {}

    def encode():
        box["c"] = benc.encode_encrypt(shape, vals)

    refs, ourss = [], []
    for _ in range(rounds):
        refs.append(cpp_round())
        ourss.append({
            "add": median(hundred_adds, add_reps // rounds // 100) / 100,
            "encode_encrypt": median(encode, big_reps),
            "decrypt_decode_double": median(lambda: benc.decrypt_decode_double(box["c"]), big_reps),
        })
    ref = {k: statistics.median(r[k] for r in refs) for k in refs[0]}
    ours = {k: statistics.median(o[k] for o in ourss) for k in ourss[0]}

    for name, t in ours.items():
        r = ref[name]
        print(f"{name}: python {t:.3e} s, c++ {r:.3e} s, ratio {t / r:.3f}, "
              f"difference {(t - r) * 1e6:.2f} us")


if __name__ == "__main__":
    main()
