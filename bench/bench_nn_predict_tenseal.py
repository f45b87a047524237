"""TenSEAL peer of bench_lattigo_nn_predict: its MNIST example network on one image.

Usage: bench_nn_predict_tenseal.py RUNS
Prints the median seconds of one encrypted prediction of one 28 x 28 image (convolution
7 x 7, stride 3, 4 filters, by TenSEAL's image-to-column convolution; square; dense
256 -> 64; square; dense 64 -> 10), encryption and decryption excluded, or nothing when
TenSEAL is missing. Ring degree 8192 with the example's modulus chain, one thread.

The weights follow the formulas that the benchmark gives its own network, element for
element in each tensor: w[k] = 0.01 * ((k % 13) - 6), biases 0.

TenSEAL is a peer, never a dependency: it lives in a pinned benchmark environment,
  python3 -m venv ~/.venvs/tenseal && ~/.venvs/tenseal/bin/pip install tenseal==0.3.18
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


def main():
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
