"""Cost of filling a CTileTensorVector from Python beside the same copies made in C++.

Usage: bench_tile_tensor_vector_python.py PATH_TO_bench_tile_tensor_vector_calls [REPS]
(with the module on PYTHONPATH). A list is built from a Python list of 1,000 one-tile
tensors on the clear-value simulator, and a copy of it is extended by the same list;
the C++ side copies the same tensors into a std::vector. Both sides run on one thread,
in the same run, in alternating rounds; figures are medians over the rounds. Prints
per operation: Python seconds, C++ seconds and the ratio. Target: within 1.2.
"""
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _pynorvanta_cppwrappers as m  # noqa: E402

COUNT = 1000


def main():
    exe = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    rounds = 5

    def cpp_round():
        out = subprocess.run([exe, str(reps)], capture_output=True, text=True, check=True,
                             env=dict(os.environ, OMP_NUM_THREADS="1")).stdout
        return {name: float(value) for name, value in (line.split() for line in out.split("\n") if line)}

    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(32, 3, 30, 10))
    enc = m.TTEncoder(he)
    shape = m.TTShape([4, 8])
    sources = [enc.encode_encrypt(shape, np.full((4, 8), 0.5)) for _ in range(COUNT)]

    def python_round():
        construct, extend = [], []
        base = m.CTileTensorVector(sources)
        for r in range(reps + 1):
            start = time.perf_counter()
            v = m.CTileTensorVector(sources)
            mid = time.perf_counter()
            del v
            copy = m.CTileTensorVector(base)
            begin = time.perf_counter()
            copy.extend(sources)
            end = time.perf_counter()
            if r > 0:
                construct.append(mid - start)
                extend.append(end - begin)
        return {"construct": statistics.median(construct), "extend": statistics.median(extend)}

    refs, ourss = [], []
    for _ in range(rounds):
        refs.append(cpp_round())
        ourss.append(python_round())
    ref = {k: statistics.median(r[k] for r in refs) for k in refs[0]}
    ours = {k: statistics.median(o[k] for o in ourss) for k in ourss[0]}
    for name, t in ours.items():
        r = ref[name]
        print(f"{name} of {COUNT} tensors: python {t:.3e} s, c++ {r:.3e} s, ratio {t / r:.3f}")


if __name__ == "__main__":
    main()
