import numpy as np
import pytest

import _pynorvanta_cppwrappers as m


@pytest.fixture
def tt():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(16, 3, 30, 10))
    return he, m.TTEncoder(he)


def test_config_fields():
    c = m.GenericPackingConfig()
    assert c.option == m.GenericPackingOption.LOW_SPACE and c.batch_dim is None
    c.batch_dim = 0
    assert c.batch_dim == 0
    c.batch_dim = None
    assert c.batch_dim is None
    c.option = m.GenericPackingOption(1)
    assert c.option == m.GenericPackingOption.SEPARATE_ELEMENTS
    assert m.GenericPackingOption.BATCH_PACKING == 2 and int(m.GenericPackingOption.BATCH_PACKING) == 2
    assert not hasattr(m, "LOW_SPACE")
    # Refused settings change nothing.
    for bad in (1, None, "LOW_SPACE"):
        with pytest.raises(TypeError):
            c.option = bad
    for bad in (1.0, "1", 2 ** 31):
        with pytest.raises(TypeError):
            c.batch_dim = bad
    assert c.option == m.GenericPackingOption.SEPARATE_ELEMENTS and c.batch_dim is None


def test_encode_encrypt_round_trip(tt):
    he, enc = tt
    x = np.arange(12.0).reshape(3, 4) / 10
    default = enc.encode_encrypt_generic_packing(x)
    assert isinstance(default, m.CTileTensor)
    np.testing.assert_allclose(enc.decrypt_decode_double(default), x, atol=1e-6)
    low = m.GenericPackingConfig()
    assert repr(default.get_shape()) == repr(enc.encode_encrypt_generic_packing(x, low).get_shape())
    # The chain index comes from the context's requirement (its multiplication depth).
    assert default.get_chain_index() == 3
    for option in (m.GenericPackingOption.SEPARATE_ELEMENTS, m.GenericPackingOption.BATCH_PACKING):
        c = m.GenericPackingConfig()
        c.option = option
        c.batch_dim = 0
        t = enc.encode_encrypt_generic_packing(x.tolist(), generic_packing_config=c)
        np.testing.assert_allclose(enc.decrypt_decode_double(t), x, atol=1e-6)


def test_refused_configurations(tt):
    he, enc = tt
    x = np.ones((2, 3))
    c = m.GenericPackingConfig()
    c.option = m.GenericPackingOption.BATCH_PACKING
    with pytest.raises(RuntimeError, match="must indicate a batch dimension"):
        enc.encode_encrypt_generic_packing(x, c)
    c.batch_dim = 2
    with pytest.raises(RuntimeError, match="batch dimension of 2 which is not a valid dimension"):
        enc.encode_encrypt_generic_packing(x, c)
    c.option = m.GenericPackingOption.SEPARATE_ELEMENTS
    c.batch_dim = 0
    with pytest.raises(RuntimeError, match="Cannot generically pack a 1D tensor"):
        enc.encode_encrypt_generic_packing(np.ones(4), c)
    with pytest.raises(TypeError):
        enc.encode_encrypt_generic_packing(x, None)
