"""The MNIST tutorial network (tests/ai/nn/data/mnist_tutorial.onnx: convolution 7 x 7,
stride 3, 4 filters; square; dense 256 -> 64; square; dense 64 -> 10) on one image,
encrypted, on SEAL through this library against TenSEAL 0.3.18 (the peer, on SEAL too),
with the same weights, on one thread each, in one run: the two predictions alternate
sample by sample, and the median CPU seconds of each, their ratio (ours over TenSEAL's) and each side's largest
difference from onnxruntime's outputs are printed. Ours is compiled for batch 1 at the
default precisions, and at the 26 fractional bits TenSEAL's tutorial takes (its ring of
8192, a scale of 2^26, 31-bit end primes), in the order given.

TenSEAL is a peer, never a dependency: bench_nn_predict_tenseal.py runs in its pinned
environment, named by NORVANTA_TENSEAL_PYTHON (see that file).

Usage, with the module's Python and path:
    NORVANTA_TENSEAL_PYTHON=~/.venvs/tenseal/bin/python bench_mnist_tutorial_tenseal.py RUNS [BITS...]
(BITS: fractional precisions to compile ours for, "default" for the run requirements'.)
"""
import json
import os
import statistics
import subprocess
import sys
import time

# One thread on our side too; read when the OpenMP runtime starts.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import _pynorvanta_cppwrappers as nv  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "ai", "nn", "data")
MODEL = os.path.join(DATA, "mnist_tutorial.onnx")
IMAGES = os.path.join(DATA, "mnist_tutorial_x.csv")


class Ours:
    def __init__(self, fractional):
        self.plain = nv.NeuralNetPlain()
        self.plain.init_from_files(nv.PlainModelHyperParams(), [MODEL])
        req = nv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.optimize_for_batch_size(1)
        if fractional is not None:
            req.set_fractional_part_precision(fractional)
        self.profile = nv.HeModel.compile(self.plain, req)
        self.he = nv.HeModel.create_context(self.profile)
        self.model = self.plain.get_empty_he_model(self.he)
        self.model.encode_encrypt(self.plain, self.profile)
        self.io = self.model.create_model_io_encoder()
        x = np.loadtxt(IMAGES, delimiter=",")[:1].reshape(1, 1, 28, 28)
        self.inputs = nv.EncryptedData(self.he)
        self.io.encode_encrypt(self.inputs, [x])

    def describe(self):
        r = self.profile.get_he_config_requirement()
        est = int(json.loads(self.profile.to_string())["measures"]["predict_cpu_time"]) / 1e6
        return (f"{r.num_slots} slots, depth {r.multiplication_depth}, {r.fractional_part_precision} "
                f"fractional and {r.integer_part_precision} integer bits, predict estimated "
                f"{est:.3f} s")

    def run(self):
        out = nv.EncryptedData(self.he)
        start = time.process_time()
        self.model.predict(out, self.inputs)
        took = time.process_time() - start
        return took, np.ravel(self.io.decrypt_decode_output(out))[:10]


class Peer:
    def __init__(self):
        python = os.environ.get("NORVANTA_TENSEAL_PYTHON")
        if not python:
            sys.exit("NORVANTA_TENSEAL_PYTHON names no TenSEAL environment")
        self.proc = subprocess.Popen(
            [python, os.path.join(HERE, "bench_nn_predict_tenseal.py"), "serve", MODEL, IMAGES],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, OMP_NUM_THREADS="1"))
        if self.proc.stdout.readline().strip() != "ready":
            sys.exit("the TenSEAL peer did not start")

    def run(self):
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        fields = [float(v) for v in self.proc.stdout.readline().split()]
        return fields[0], np.array(fields[1:11])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main(runs, bits):
    expected = np.loadtxt(os.path.join(DATA, "mnist_tutorial_expected.csv"), delimiter=",")[0]
    peer = Peer()
    print(f"load average at the start: {open('/proc/loadavg').read().split()[:3]}", flush=True)
    for b in bits:
        ours = Ours(None if b == "default" else int(b))
        ours.run()
        peer.run()
        t_ours, t_peer, e_ours, e_peer = [], [], 0.0, 0.0
        for _ in range(runs):
            t, y = ours.run()
            t_ours.append(t)
            e_ours = max(e_ours, float(np.max(np.abs(y - expected))))
            t, y = peer.run()
            t_peer.append(t)
            e_peer = max(e_peer, float(np.max(np.abs(y - expected))))
        a, p = statistics.median(t_ours), statistics.median(t_peer)
        print(f"ours at {b} bits ({ours.describe()}): {a:.3f} s CPU per image, largest error "
              f"{e_ours:.2g}; TenSEAL 0.3.18 (8192-degree ring, 26-bit scale): {p:.3f} s, "
              f"largest error {e_peer:.2g}; ours / TenSEAL's: {a / p:.2f}", flush=True)
    peer.close()
    print(f"load average at the end: {open('/proc/loadavg').read().split()[:3]}", flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2:] or ["default", "26"])
