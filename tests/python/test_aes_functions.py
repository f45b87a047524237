import gc
import weakref

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

S, G = m.NumberSize, m.NumberSigned


def test_plain_blocks_hold_the_numbers_in_order():
    cfg = m.NumberConfig.integer(S.SIZE_8_BIT, G.UNSIGNED)
    blocks = m.prepare_default_plain_blocks_for_aes_encryption(
        [list(range(10)), np.arange(10.0, 22.0).reshape(3, 4)], cfg)
    assert isinstance(blocks, list) and len(blocks) == 2
    assert all(isinstance(b, list) and len(b) == 16 for b in blocks)
    assert all(isinstance(v, int) and 0 <= v <= 255 for b in blocks for v in b)
    # The second item continues where the first ends, in the library tensor's element
    # order (first index fastest); the last block is padded.
    second = np.arange(10, 22).reshape(3, 4).flatten(order="F").tolist()
    assert blocks[0] == list(range(10)) + second[:6] and blocks[1][:6] == second[6:]
    floats = m.prepare_default_plain_blocks_for_aes_encryption(
        (np.array([0.5, -0.25]),), m.NumberConfig.floating_point(S.SIZE_32_BIT))
    assert len(floats) == 1 and len(floats[0]) == 16
    for bad in ("abc", b"abc", [["x"]], 3, None):
        with pytest.raises(TypeError):
            m.prepare_default_plain_blocks_for_aes_encryption(bad, cfg)
    with pytest.raises(TypeError):
        m.prepare_default_plain_blocks_for_aes_encryption([[1.0]], None)


def test_aes_key():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(2048, 3, 30, 10))
    ref = weakref.ref(he)
    key = m.AesKey(he)
    assert isinstance(key, m.Saveable)
    with pytest.raises(RuntimeError, match="^Unsupported AES key size: 160-bit"):
        key.he_encrypt(bytes(20))
    for bad in (bytearray(16), "0123456789abcdef", list(range(16))):
        with pytest.raises(TypeError):
            key.he_encrypt(bad)
    key.he_encrypt(bytes(range(16)))
    del he
    gc.collect()
    assert ref() is not None
    del key
    gc.collect()
    assert ref() is None
    with pytest.raises(TypeError):
        m.DataPacking()


def test_decrypt_refuses_wrong_argument_types():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(2048, 3, 30, 10))
    res = m.EncryptedData(he)
    key = m.AesKey(he)
    cfg = m.NumberConfig.integer(S.SIZE_8_BIT, G.UNSIGNED)
    # No DataPacking can be made in Python, so every call stops at argument matching;
    # these check that each wrong type alone is refused before the library runs.
    for blocks, iv in (([bytes(16), "not bytes"], bytes(16)), ("abc", bytes(16)),
                       (bytes(16), bytes(16)), ([bytes(16)], bytearray(16)), ([bytes(16)], None)):
        with pytest.raises(TypeError):
            m.decrypt_default_aes_encrypted_blocks_under_fhe(res, blocks, key, iv, cfg, None)
    assert res.get_num_batches() == 0
