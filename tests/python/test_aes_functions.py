import gc
import weakref

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import logistic_regression, requirements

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
    # Both were assertion texts with a source path ("AesKey.cpp:33: heEncrypt: Assertion
    # failed: numBits <= ...", "TrackingContext.cpp:200: ... getBootstrappable()").
    small = m.MockupContext()
    small.init(m.HeConfigRequirement.insecure(1024, 3, 30, 10))
    with pytest.raises(ValueError, match="^AesKey.he_encrypt compressed puts the 1408 bits of "
                                         "the 11 round keys of a 128-bit key in the slots of one "
                                         "ciphertext, and this context has 1024 slots: use a "
                                         "context of 1408 slots or more"):
        m.AesKey(small).he_encrypt(bytes(range(16)))
    with pytest.raises(ValueError, match="^AesKey.he_encrypt uncompressed .* this context is not "
                                         "bootstrappable: make it with bootstrappable set"):
        key.he_encrypt(bytes(range(16)), False)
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


def test_ctr_blocks_from_openssl_decrypt_under_he_into_a_models_packing():
    """The round trip: numbers arranged into blocks, encrypted by the openssl command
    under AES-128-CTR, decrypted under HE into the packing a model asks for."""
    import json
    import shutil
    import subprocess
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is not installed (scripts/install-deps.sh)")
    plain = logistic_regression()
    req = requirements()
    # The compiled profile, shrunk to 2048 slots (16 samples by 128 feature slots) so
    # that AES on the simulator takes seconds; the simulator bootstraps for AES.
    text = json.loads(m.HeModel.compile(plain, req).to_string())
    text["he_conf_req"]["num_slots"] = "2048"
    text["tile_layout"]["t2"] = "128"
    profile = m.HeProfile()
    profile.from_string(json.dumps(text))
    profile.set_not_secure_mockup()
    conf = profile.get_he_config_requirement()
    conf.bootstrappable = True
    conf.automatic_bootstrapping = True
    conf.multiplication_depth = 30
    bs = m.BootstrapConfig()
    bs.target_chain_index = 13
    conf.bootstrap_config = bs
    he = m.HeModel.create_context(profile)
    conf.bootstrap_config = he.get_he_config_requirement().bootstrap_config
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    packing = model.create_model_io_encoder().get_data_packing(16)
    assert isinstance(packing, m.DataPacking)

    x = np.random.default_rng(2).integers(-3000, 3000, (16, 4)).astype(np.int16)
    cfg = m.NumberConfig.integer(S.SIZE_16_BIT, G.SIGNED)
    blocks = m.prepare_default_plain_blocks_for_aes_encryption([x], cfg)
    key = bytes(range(16))
    iv = bytes(12) + b"\x00\x00\x00\x01"
    data = b"".join(bytes(b) for b in blocks)
    cipher = subprocess.run(["openssl", "enc", "-aes-128-ctr", "-K", key.hex(), "-iv", iv.hex()],
                            input=data, capture_output=True, check=True).stdout
    assert len(cipher) == len(data) == 16 * len(blocks)
    aes_key = m.AesKey(he)
    aes_key.he_encrypt(key, False)
    res = m.EncryptedData(he)
    m.decrypt_default_aes_encrypted_blocks_under_fhe(
        res, [cipher[i:i + 16] for i in range(0, len(cipher), 16)], aes_key, iv, cfg, packing)
    assert res.get_num_batches() == 1
    # The model packs features along the first dimension and samples along the last.
    decrypted = m.TTEncoder(he).decrypt_decode_double(res.get_batch(0).get_item(0))
    assert decrypted.shape == (4, 1, 16)
    assert np.array_equal(decrypted[:, 0, :].T, x)
