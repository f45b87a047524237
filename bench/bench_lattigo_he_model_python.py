"""Cost of the encrypted model's members from Python beside the same work without the
binding.

Usage: bench_lattigo_he_model_python.py PATH_TO_bench_lattigo_he_model_python_calls [REPS]
(with the module on PYTHONPATH).

1. model.predict of a 4-feature logistic regression compiled for lattigo (batch 16),
   from Python, beside the same prediction in C++ on the context, model and data set
   that the script saves for it. Target: within 2% (the call takes over 100 ms).
2. The encoder's conversion of 10^6 doubles: encode_encrypt given an array of
   200000 x 5 values, which the model refuses (it takes 4 features) right after the
   conversion, beside np.ascontiguousarray(x).copy() of the same array. Target: 2x.

Both sides run in the same run, in alternating rounds; figures are medians.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import _pynorvanta_cppwrappers as m


def median_seconds(f, reps):
    f()
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    exe = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rounds = 3

    hp = m.PlainModelHyperParams()
    hp.number_of_features = 4
    hp.init_random_weights = True
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    req = m.HeRunRequirements()
    req.set_he_context_options(["Lattigo_CKKS"])
    req.optimize_for_batch_size(16)
    profile = m.HeModel.compile(plain, req)
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    enc = model.create_model_io_encoder()
    data = m.EncryptedData(he)
    enc.encode_encrypt(data, [np.random.default_rng(1).uniform(-1, 1, (16, 4))])

    with tempfile.TemporaryDirectory() as tmp:
        files = [os.path.join(tmp, n) for n in ("context.bin", "model.bin", "data.bin")]
        he.save_to_file(files[0])
        model.save_to_file(files[1])
        data.save_to_file(files[2])

        def predict():
            res = m.EncryptedData(he)
            model.predict(res, data)

        py, cpp = [], []
        for _ in range(rounds):
            py.append(median_seconds(predict, reps))
            out = subprocess.run([exe, *files, str(reps)], capture_output=True, text=True,
                                 check=True).stdout.split()
            cpp.append(float(out[1]))
    p, c = statistics.median(py), statistics.median(cpp)
    print(f"predict            python {p:.4f} s  c++ {c:.4f} s  ratio {p / c:.3f} (target 1.02)")

    x = np.random.default_rng(2).uniform(-1, 1, (200000, 5))

    def convert():
        try:
            enc.encode_encrypt(m.EncryptedData(he), [x])
        except RuntimeError:
            pass

    conv, copy = [], []
    for _ in range(rounds):
        conv.append(median_seconds(convert, 11))
        copy.append(median_seconds(lambda: np.ascontiguousarray(x).copy(), 11))
    a, b = statistics.median(conv), statistics.median(copy)
    print(f"convert 10^6       encode_encrypt {a:.4f} s  numpy copy {b:.4f} s  ratio {a / b:.2f} "
          "(target 2)")


if __name__ == "__main__":
    main()
