"""The Python side of the benchmarks' numpy peer (NumpyPeer in BenchUtils.h).

serve(f) calls f once untimed, prints "ready", then answers each line read from
standard input with the seconds of one call of f, so that the benchmark alternates
its own samples with numpy's one by one.
"""
import sys
import time


def serve(f):
    f()
    print("ready", flush=True)
    for _ in sys.stdin:
        start = time.perf_counter()
        f()
        print(time.perf_counter() - start, flush=True)
