# needs: LattigoContext
"""A completely random forest trained on encrypted samples.

The trees' structure is drawn from a seed, independent of the data; training only
counts the labels of the encrypted one-hot samples in each leaf, so it runs under
encryption at a depth of the trees' depth plus a few products. The key holder decrypts
the counts into a plain forest (CrfPlain) that predicts in the clear. The same seed
and samples trained on the clear-value simulator give the reference: the forest the
counts should make. Samples are one-hot rows: each predictor is a set of columns of
which exactly one is 1 (categorical here; ordinal predictors are given the same way).
About 6 seconds and 0.9 GB on lattigo (8192 slots, depth 9).

Run from the repository's root:

    PYTHONPATH=build/python "$(bash scripts/find-python.sh)" examples/random_forest.py
"""

try:
    # First: in the repository, names the Python and module path needed.
    import _environment  # noqa: F401
except ModuleNotFoundError as e:
    if e.name != "_environment":
        raise
    # Copied out of examples/: the installed module is all it needs.

import sys

import numpy as np
import numpy.typing as npt

import _pynorvanta_cppwrappers as nv

N = 256                              # samples
PREDICTORS = [{0, 1}, {2, 3, 4}, {5, 6}]


def samples(rng: np.random.Generator, n: int) -> tuple[
        npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Three categorical predictors; the label is 1 when the first is 1 or the second 2,
    flipped for one sample in ten."""
    x = np.zeros((n, 7))
    y = np.zeros((n, 1))
    for s in range(n):
        a, b, c = rng.integers(0, 2), rng.integers(0, 3), rng.integers(0, 2)
        x[s, a] = x[s, 2 + b] = x[s, 5 + c] = 1
        y[s, 0] = float((a == 1 or b == 2) != (rng.uniform() < 0.1))
    return x, y


def train(he: nv.HeContext, x: npt.NDArray[np.float64], y: npt.NDArray[np.float64]
          ) -> nv.CrfPlain:
    crf = nv.Crf(he)
    crf.set_hyper_params(8, 3, PREDICTORS, [], 42)      # 8 trees of depth 3, seed 42
    xe, ye = crf.encode_encrypt_input(x, y)
    crf.fit(xe, ye)
    return crf.decrypt_decode()


def main() -> int:
    rng = np.random.default_rng(7)
    x, y = samples(rng, N)
    he = nv.LattigoContext()
    he.init(nv.HeConfigRequirement(8192, 9, 34, 10))
    forest = train(he, x, y)
    clear = nv.MockupContext()                          # simulation on clear values
    clear.init(nv.HeConfigRequirement.insecure(8192, 9, 34, 10))
    reference = train(clear, x, y)

    xt, yt = samples(rng, 64)
    proba = forest.predict_proba(xt)
    err = np.max(np.abs(proba - reference.predict_proba(xt)))
    accuracy = np.mean(forest.predict(xt).ravel() == yt.ravel())
    print(f"forest trained on encrypted samples: probabilities within {err:.2g} of the one "
          f"trained in the clear; accuracy {accuracy:.0%} on 64 new samples (labels 10 % noisy)")
    ok = err < 1e-3 and accuracy >= 0.75
    print("random forest example " + ("agrees" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
