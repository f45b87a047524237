"""TenSEAL peer of bench_seal_conv_im2col: conv2d_im2col of one image, one call per filter.

Usage: bench_seal_conv_im2col_tenseal.py IMAGE WINDOW STRIDE FILTERS RUNS
Prints the median seconds of the convolutions of one image (encoding excluded), or
nothing when TenSEAL is missing.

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


def main():
    image, window, stride, filters, runs = map(int, sys.argv[1:6])
    ctx = ts.context(ts.SCHEME_TYPE.CKKS, poly_modulus_degree=8192,
                     coeff_mod_bit_sizes=[40, 21, 21, 40])
    ctx.global_scale = 2 ** 21
    ctx.generate_galois_keys()
    pixels = [[((r * image + c) % 17) / 17.0 for c in range(image)] for r in range(image)]
    kernels = [[[0.01 * (f + r + c) for c in range(window)] for r in range(window)]
               for f in range(filters)]
    enc, windows = ts.im2col_encoding(ctx, pixels, window, window, stride)

    def once():
        start = time.perf_counter()
        for k in kernels:
            enc.conv2d_im2col(k, windows)
        return time.perf_counter() - start

    once()
    print(statistics.median(once() for _ in range(runs)))


if __name__ == "__main__":
    main()
