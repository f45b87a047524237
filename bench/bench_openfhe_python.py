"""The cost of calling the OpenFHE CKKS backend from Python: a copy and relinearised
multiply of CTile objects at ring dimension 2^13, 128-bit security, timed from Python
beside the same two calls timed in C++ in this run (bench_openfhe_bgv
--ckks-multiply-us). Target: at most 2 us more per call from Python.

Run after a build: python bench/bench_openfhe_python.py [build dir]
"""
import os
import statistics
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
sys.path.insert(0, os.path.join(build, "python"))
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import numpy as np  # noqa: E402

import _pynorvanta_cppwrappers as m  # noqa: E402

if not hasattr(m, "OpenFheCkksContext"):
    print("skipped: OpenFHE backend not in the build")
    sys.exit(0)


def python_microseconds():
    he = m.OpenFheCkksContext()
    he.init(req=m.HeConfigRequirement(4096, 2, 40, 10))
    enc = m.Encoder(he)
    v = np.sin(0.01 * np.arange(4096))
    x = enc.encode_encrypt(v)
    y = enc.encode_encrypt(v)
    r = x.__copy__()
    r.multiply(y)
    times = []
    for _ in range(101):
        start = time.perf_counter()
        r = x.__copy__()
        r.multiply(y)
        times.append(time.perf_counter() - start)
    he.clear_keys()
    return statistics.median(times) * 1e6


cpp_out = subprocess.run([os.path.join(build, "bench", "bench_openfhe_bgv"), "--ckks-multiply-us"],
                         capture_output=True, text=True, check=True, env=os.environ)
cpp = float(cpp_out.stdout.strip().splitlines()[-1])
py = python_microseconds()
print(f"CTile copy+multiply, OpenFHE CKKS N=8192: Python {py:.1f} us   C++ {cpp:.1f} us   "
      f"ratio {py / cpp:.3f}   Python adds {py - cpp:.1f} us for 2 calls (target <= 2 us per call)")
