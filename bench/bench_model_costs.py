"""Time and peak memory of an encrypted prediction on lattigo, by the examples' own
code (examples/xgboost_trees.py, examples/neural_network.py), from reading the model to
the decrypted result, with the memory that was available, and the difference from the
plain model's prediction. One model per process, since the peak memory is the
process's; models made by bench/make_cost_models.py. Needs gigabytes (a 100-tree model
9 to 14 GB): run it alone, e.g. under flock /tmp/heavy.lock.

Usage, with the module's Python and path:
    bench_model_costs.py tree MODEL.json INPUTS.csv
    bench_model_costs.py net MODEL.onnx BATCH
"""
import json
import os
import resource
import sys
import time

import numpy as np

import _pynorvanta_cppwrappers as m

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

import neural_network  # noqa: E402
import xgboost_trees  # noqa: E402


def tree_size(path):
    """(trees, greatest depth, leaves) of an xgboost JSON model."""
    with open(path) as f:
        found = json.load(f)["learner"]["gradient_booster"]["model"]["trees"]

    def depth(t, node=0):
        left, right = t["left_children"][node], t["right_children"][node]
        return 0 if left == -1 else 1 + max(depth(t, left), depth(t, right))

    leaves = sum(sum(1 for c in t["left_children"] if c == -1) for t in found)
    return len(found), max(depth(t) for t in found), leaves


def available_gb():
    """(GB, limit): the memory available as the library's checks read it (the machine's,
    a memory cgroup's or the address space's limit, whichever is lowest)."""
    have, limit = m.available_memory()
    return (have or 0) / 2**30, limit


def main(kind, model, arg):
    have, limit = available_gb()
    start = time.perf_counter()
    if kind == "tree":
        x = np.loadtxt(arg, delimiter=",")
        plain, encrypted = xgboost_trees.run(model, x)
        trees, depth, leaves = tree_size(model)
        what = f"{trees} trees, depth {depth}, {leaves} leaves, batch {len(x)}"
    else:
        n_in = int(os.path.basename(model).split("_")[1])
        x = np.random.default_rng(2).uniform(-1, 1, (int(arg), n_in))
        plain, encrypted, _ = neural_network.predict([model], x)
        what = f"{os.path.basename(model)}, batch {len(x)}"
    seconds = time.perf_counter() - start
    peak_gb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
    err = np.max(np.abs(np.ravel(plain) - np.ravel(encrypted)))
    print(f"{what}: {seconds:.0f} s, peak {peak_gb:.1f} GB (of {have:.1f} GB available at the "
          f"start, by {limit}), max difference from the plain model {err:.2g}", flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:4])
