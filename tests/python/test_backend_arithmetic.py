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


BACKENDS = ["SealCkksContext", "OpenFheCkksContext", "LattigoContext"]


@pytest.mark.parametrize("cls", BACKENDS)
@pytest.mark.parametrize("slots, fractional", [(1024, 30), (4096, 40)])
@pytest.mark.parametrize("rotations", [False, True], ids=["products", "rotated"])
def test_products_stay_within_the_noise_the_backend_states(cls, slots, fractional, rotations):
    """The stated noise of two products, and of a rotation after them, holds, and is no
    bound of nothing: within 32 times what the run shows. A tree ensemble's
    margin_error_bound and a network's precision bound take it, at the slots and bits
    of the context compile chose."""
    if not hasattr(m, cls):
        pytest.skip(cls + " not in the build")
    req = m.HeConfigRequirement.insecure(slots, 4, fractional, 10)
    req.public_functions.set_string("rotate", "default")
    he = getattr(m, cls)()
    stated = he.get_operation_noise(req, rotations)
    he.init(req)
    enc = m.Encoder(he)
    rng = np.random.default_rng(11)
    a, b = rng.uniform(-1, 1, slots), rng.uniform(-1, 1, slots)
    x, y = enc.encode_encrypt(a), enc.encode_encrypt(b)
    x.multiply(y)
    x.multiply(y)
    want = a * b * b
    if rotations:
        x.rotate(5)
        want = np.roll(want, -5)
    err = np.max(np.abs(np.asarray(enc.decrypt_decode_double(x)) - want))
    assert 0 < err <= stated < 32 * err, (err, stated)
    assert m.MockupContext().get_operation_noise(req, rotations) == 0
