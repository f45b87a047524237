"""TenSEAL peer of bench_lattigo_nn_predict: its MNIST example network on one image.

Usage: bench_nn_predict_tenseal.py RUNS
       bench_nn_predict_tenseal.py serve MODEL.onnx IMAGES.csv
The second form serves bench_mnist_tutorial_tenseal.py: the network of MODEL.onnx (the
tutorial shape, its own weights and biases), the first image of IMAGES.csv encrypted
once; each line "run" on standard input predicts it once and answers with the seconds of
the prediction and the ten decrypted outputs, so that the two sides alternate in one run.
It needs onnx beside TenSEAL in the peer's environment.
Prints the median seconds of one encrypted prediction of one 28 x 28 image (convolution
7 x 7, stride 3, 4 filters, by TenSEAL's image-to-column convolution; square; dense
256 -> 64; square; dense 64 -> 10), encryption and decryption excluded, or nothing when
TenSEAL is missing. Ring degree 8192 with the example's modulus chain, one thread.

The weights follow the formulas that the benchmark gives its own network, element for
element in each tensor: w[k] = 0.01 * ((k % 13) - 6), biases 0.

TenSEAL is a peer, never a dependency: it lives in a pinned benchmark environment,
  python3 -m venv ~/.venvs/tenseal && ~/.venvs/tenseal/bin/pip install tenseal==0.3.18 onnx==1.19.1
named by NORVANTA_TENSEAL_PYTHON=~/.venvs/tenseal/bin/python.
"""
import os
import statistics
import sys
import time

try:
    import tenseal as ts
except ImportError:
    peer = os.environ.get("NORVANTA_TENSEAL_PYTHON")
    if peer and os.path.realpath(peer) != os.path.realpath(sys.executable):
        os.execv(peer, [peer] + sys.argv)
    sys.exit(0)


def weights(rows, cols):
    return [[0.01 * (((r * cols + c) % 13) - 6) for c in range(cols)] for r in range(rows)]


def context():
    ctx = ts.context(ts.SCHEME_TYPE.CKKS, poly_modulus_degree=8192,
                     coeff_mod_bit_sizes=[31, 26, 26, 26, 26, 26, 26, 31], n_threads=1)
    ctx.global_scale = 2 ** 26
    ctx.generate_galois_keys()
    return ctx


def serve(model_path, images_path):
    """The tutorial network of an ONNX file, as TenSEAL's tutorial computes it."""
    import onnx
    from onnx import numpy_helper
    w = {t.name: numpy_helper.to_array(t).astype(float)
         for t in onnx.load(model_path).graph.initializer}
    with open(images_path) as f:
        image = [float(v) for v in f.readline().split(",")]
    image = [image[r * 28:(r + 1) * 28] for r in range(28)]
    ctx = context()
    kernels = [w["cw"][k, 0].tolist() for k in range(w["cw"].shape[0])]
    conv_bias = w["cb"].tolist()
    fc1, b1 = w["w1"].T.tolist(), w["b1"].tolist()
    fc2, b2 = w["w2"].T.tolist(), w["b2"].tolist()
    enc, windows = ts.im2col_encoding(ctx, image, 7, 7, 3)
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "run":
            break
        start = time.process_time()
        channels = [enc.conv2d_im2col(k, windows) + b for k, b in zip(kernels, conv_bias)]
        x = ts.CKKSVector.pack_vectors(channels)
        x.square_()
        x = x.mm(fc1) + b1
        x.square_()
        x = x.mm(fc2) + b2
        took = time.process_time() - start
        print(took, *x.decrypt(), flush=True)


def main():
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
        return
    runs = int(sys.argv[1])
    ctx = ts.context(ts.SCHEME_TYPE.CKKS, poly_modulus_degree=8192,
                     coeff_mod_bit_sizes=[31, 26, 26, 26, 26, 26, 26, 31], n_threads=1)
    ctx.global_scale = 2 ** 26
    ctx.generate_galois_keys()
    image = [[((r * 28 + c) % 17) / 17.0 for c in range(28)] for r in range(28)]
    # [7, 7, 1, 4] in storage order, one kernel per filter.
    flat = [0.01 * ((k % 13) - 6) for k in range(7 * 7 * 4)]
    kernels = [[[flat[(r * 7 + c) * 4 + f] for c in range(7)] for r in range(7)] for f in range(4)]
    fc1 = weights(256, 64)
    fc2 = weights(64, 10)
    bias1 = [0.0] * 64
    bias2 = [0.0] * 10

    def once():
        enc, windows = ts.im2col_encoding(ctx, image, 7, 7, 3)
        start = time.perf_counter()
        channels = [enc.conv2d_im2col(k, windows) for k in kernels]
        x = ts.CKKSVector.pack_vectors(channels)
        x.square_()
        x = x.mm(fc1) + bias1
        x.square_()
        x = x.mm(fc2) + bias2
        return time.perf_counter() - start

    once()
    print(statistics.median(once() for _ in range(runs)))


if __name__ == "__main__":
    main()
