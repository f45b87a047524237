"""The encrypted table on the lattigo backend from Python beside the same calls made
in C++: building and encrypting a table of 100,000 rows (a NUM column and a 16-bit
HYBRID_BITWISE column) from a CSV file, and a filtered count query (IS_GREATER on the
16-bit column) with its post-processing.

Usage: bench_lattigo_table_python.py PATH_TO_bench_lattigo_table_calls [REPS] [SLOTS]
(with the module on PYTHONPATH). The two sides run in alternating rounds in the same
run; figures are medians over the rounds. Both sides do the same library work, so the
ratio is the price of the binding. Target: ratio within 1.05.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import _pynorvanta_cppwrappers as m

ROWS = 100000


def median(f, reps):
    t = []
    for _ in range(reps):
        start = time.perf_counter()
        f()
        t.append(time.perf_counter() - start)
    return statistics.median(t)


def write_csv(path):
    with open(path, "w") as out:
        out.write("a:NUM,b:HYBRID_BITWISE;16\n")
        for r in range(ROWS):
            out.write(f"{(r % 97) * 0.5},{(r * 7919) % 60000 - 30000}\n")


def main():
    exe = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    slots = int(sys.argv[3]) if len(sys.argv) > 3 else 8192
    rounds = 3
    he = m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement.insecure(slots, 7, 40, 10))

    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "t.csv")
        write_csv(csv)
        holder = {}

        def load():
            holder["t"] = m.Table(he, csv)

        def count():
            t = holder["t"]
            t.post_process_count_query(t.count_query("b", holder["v"], m.ComparisonType.IS_GREATER))

        cpp_load, cpp_count, py_load, py_count = [], [], [], []
        for _ in range(rounds):
            out = subprocess.run([exe, csv, str(reps), str(slots)], capture_output=True, text=True,
                                 check=True, env=os.environ).stdout.split()
            cpp_load.append(float(out[out.index("load") + 1]))
            cpp_count.append(float(out[out.index("count") + 1]))
            py_load.append(median(load, reps))
            holder["v"] = holder["t"].create_compare_value(1000, "b")
            py_count.append(median(count, reps))

    for what, p, c in [("load and encrypt", py_load, cpp_load), ("filtered count", py_count, cpp_count)]:
        p, c = statistics.median(p), statistics.median(c)
        print(f"{what} {ROWS} rows: python {p:.3e} s ({ROWS / p:.0f} rows/s), "
              f"c++ {c:.3e} s ({ROWS / c:.0f} rows/s), ratio {p / c:.3f} (target 1.05)", flush=True)


if __name__ == "__main__":
    main()
