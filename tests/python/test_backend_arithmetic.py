"""Every backend in the build multiplies, rotates and adds numpy vectors within its
precision: one test over the backends, each at the parameters of its own tests."""
import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_contexts import product_rotated


def _openfhe_ckks():
    r = m.HeConfigRequirement.insecure(4096, 2, 40, 10)
    r.public_functions.set_string("rotate", "default")
    return r


# (context class, its requirement, seed, whether the operand is added back, the largest
# error allowed)
CASES = [
    # The sum adds operands of two chain indexes whose scales differ by the ratio of a
    # prime to 2^30; the library keeps that ratio as error.
    ("LattigoContext", lambda: m.HeConfigRequirement(4096, 3, 30, 3), 3, True, 1e-3),
    # Fresh noise every run: a product at a 40-bit scale keeps about 20 bits, with runs a
    # little below that.
    ("SealCkksContext", lambda: m.HeConfigRequirement(4096, 2, 40, 20), 7, True, 2.0 ** -16),
    ("OpenFheCkksContext", _openfhe_ckks, 3, False, 1e-5),
]


@pytest.mark.parametrize("cls,req,seed,plus,bound", CASES, ids=[c[0] for c in CASES])
def test_a_product_rotated_and_summed_matches_numpy(cls, req, seed, plus, bound):
    if not hasattr(m, cls):
        pytest.skip(cls + " not in the build")
    he = getattr(m, cls)()
    he.init(req())
    assert he.slot_count() == 4096
    _, got, want = product_rotated(he, seed, plus)
    assert np.max(np.abs(got - want)) < bound
