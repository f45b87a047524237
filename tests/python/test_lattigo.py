import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

pytestmark = pytest.mark.skipif(not hasattr(m, "LattigoContext"),
                                reason="lattigo backend not in the build")


def test_class_and_refused_requirement():
    assert m.LattigoContext.__doc__.startswith(
        "An implementation of HeContext using the Lattigo backend.")
    assert m.LattigoContext.init.__doc__ is not None
    assert "Initializes this LattigoContext according the given requirement." in \
        m.LattigoContext.init.__doc__
    he = m.LattigoContext()
    with pytest.raises(RuntimeError, match="Lattigo does not support the requested requirements."):
        he.init(req=m.HeConfigRequirement(8192, 4, 40, 20))
    with pytest.raises(RuntimeError, match="HE context has not been initialized yet"):
        he.slot_count()
    # The registry hands out the same class.
    ctx = m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement(4096, 3, 30, 3))
    assert type(ctx) is m.LattigoContext


def test_numpy_round_trip():
    he = m.LattigoContext()
    he.init(m.HeConfigRequirement(4096, 3, 30, 3))
    assert he.slot_count() == 4096
    enc = m.Encoder(he)
    rng = np.random.default_rng(3)
    a = rng.uniform(-1, 1, 4096)
    b = rng.uniform(-1, 1, 4096)
    x = enc.encode_encrypt(a)
    y = enc.encode_encrypt(b)
    x.multiply(y)
    x.rotate(5)
    x.add(y)
    expected = np.roll(a * b, -5) + b
    got = np.asarray(enc.decrypt_decode_double(x))
    # The sum adds operands of two chain indexes whose scales differ by the
    # ratio of a prime to 2^30; the library keeps that ratio as error.
    assert np.max(np.abs(got - expected)) < 1e-3


def test_saved_context_and_secret_key_stream():
    he = m.LattigoContext()
    he.init(m.HeConfigRequirement(4096, 3, 30, 3))
    server = m.load_he_context(he.save_to_buffer())
    assert type(server) is m.LattigoContext
    assert not server.has_secret_key()
    with pytest.raises(RuntimeError, match="this HeContext does not have a secret key"):
        server.save_secret_key()
    enc = m.Encoder(server)
    a = np.linspace(-1, 1, 4096)
    x = enc.encode_encrypt(a)
    x.multiply(x)
    x.rotate(3)
    server.load_secret_key(he.save_secret_key())
    assert server.has_secret_key()
    got = np.asarray(enc.decrypt_decode_double(x))
    assert np.max(np.abs(got - np.roll(a * a, -3))) < 1e-4
    with pytest.raises(RuntimeError, match="this HeContext already has a secret key"):
        server.load_secret_key(he.save_secret_key())
