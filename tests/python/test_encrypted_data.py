import gc
import weakref

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from test_protocols import KEY_OWNERS, AGGREGATOR, participant, run
from test_storage import DictHandler


@pytest.fixture
def tt():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    enc = m.TTEncoder(he)

    def make(x):
        return enc.encode_encrypt(m.TTShape([2, 4]), np.asarray(x, dtype=float))

    return he, enc, make


def test_items_go_in_as_copies_and_come_out_shared(tt):
    he, enc, make = tt
    b = m.EncryptedBatch(he)
    assert b.get_num_items() == 0
    with pytest.raises(IndexError):
        b.get_item(0)
    for bad in (-1, 0.0):
        with pytest.raises(TypeError):
            b.get_item(bad)
    t = make([[1.0, 2.0]])
    b.add_item(t)
    t.add_scalar(10)
    np.testing.assert_allclose(enc.decrypt_decode_double(b.get_item(0)), [[1, 2]])
    b.get_item(0).add_scalar(1)
    np.testing.assert_allclose(enc.decrypt_decode_double(b.get_item(0)), [[2, 3]])
    with pytest.raises(TypeError):
        b.add_item(None)

    d = m.EncryptedData(he)
    assert d.get_num_batches() == 0
    with pytest.raises(ValueError, match="^Batch index 0 is out of range: the encrypted data has 0 "
                       "batches$"):
        d.get_batch(0)
    d.add_batch(b)
    d2 = m.EncryptedData(he)
    b2 = m.EncryptedBatch(he)
    b2.add_item(make([[5.0]]))
    d2.add_batch(b2)
    d2.add_batch(b)
    d.add_encrypted_data(d2)
    assert d.get_num_batches() == 3
    got = [enc.decrypt_decode_double(d.get_batch(i).get_item(0))[0, 0] for i in range(3)]
    assert got == [2.0, 5.0, 2.0]
    # A batch taken out shares its items with the data set.
    d.get_batch(1).get_item(0).add_scalar(1)
    assert enc.decrypt_decode_double(d.get_batch(1).get_item(0))[0, 0] == 6.0


def test_mixed_contexts_are_refused(tt):
    he, enc, make = tt
    other = m.MockupContext()
    other.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    b = m.EncryptedBatch(other)
    with pytest.raises(ValueError, match="another HE context"):
        b.add_item(make([[1.0]]))
    assert b.get_num_items() == 0


def test_output_storage_receives_named_batches(tt):
    he, enc, make = tt
    handler = DictHandler()
    d = m.EncryptedData(he)
    d.attach_output_storage(m.PythonBackedStorage(handler))
    b = m.EncryptedBatch(he)
    b.add_item(make([[1.0]]))
    d.add_batch(b)
    d.add_batch(b)
    d.flush_to_storage()
    assert d.get_num_batches() == 2
    assert {"batch-0", "batch-1"} <= set(handler.buffers)
    back = m.EncryptedData(he)
    back.attach_input_storage(m.PythonBackedStorage(handler))
    assert back.get_num_batches() == 2
    assert enc.decrypt_decode_double(back.get_batch(1).get_item(0))[0, 0] == 1.0


def test_loaders(tt, tmp_path):
    he, enc, make = tt
    t = make([[1.0, 2.0]])
    d = m.EncryptedData(he)
    b = m.EncryptedBatch(he)
    b.add_item(t)
    d.add_batch(b)
    with pytest.raises(RuntimeError, match="^Expected input to contain an object of type EncryptedData. "
                                           "Instead found CTileTensor"):
        m.load_encrypted_data(he, t.save_to_buffer())
    with pytest.raises(RuntimeError, match="^Expected input to contain an object of type CTileTensor. "
                                           "Instead found EncryptedData"):
        m.load_ctiletensor(he, d.save_to_buffer())
    for bad in (bytearray(t.save_to_buffer()), "abc", None):
        with pytest.raises(TypeError):
            m.load_ctiletensor(he, bad)
    with pytest.raises(RuntimeError):
        m.load_ctiletensor(he, t.save_to_buffer()[:-3])

    loaded = m.load_ctiletensor(he, t.save_to_buffer())
    assert type(loaded) is m.CTileTensor and loaded is not t
    loaded.add_scalar(1)
    np.testing.assert_allclose(enc.decrypt_decode_double(t), [[1, 2]])
    np.testing.assert_allclose(enc.decrypt_decode_double(loaded), [[2, 3]])
    data = m.load_encrypted_data(he, d.save_to_buffer())
    assert type(data) is m.EncryptedData and data.get_num_batches() == 1

    path = str(tmp_path / "t.bin")
    t.save_to_file(path)
    np.testing.assert_allclose(enc.decrypt_decode_double(m.load_ctiletensor_from_file(he, path)),
                               [[1, 2]])
    d.save_to_file(path)
    assert m.load_encrypted_data_from_file(context=he, file_name=path).get_num_batches() == 1
    with pytest.raises(RuntimeError, match="Expected input to contain an object of type CTileTensor"):
        m.load_ctiletensor_from_file(he, path)


def test_loaded_objects_keep_their_context_alive():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    ref = weakref.ref(he)
    t = m.TTEncoder(he).encode_encrypt(m.TTShape([2, 4]), np.ones((1, 1)))
    d = m.EncryptedData(he)
    b = m.EncryptedBatch(he)
    b.add_item(t)
    d.add_batch(b)
    objs = [m.load_ctiletensor(he, t.save_to_buffer()), m.load_encrypted_data(he, d.save_to_buffer()),
            d.get_batch(0), b.get_item(0), m.EncryptedData(he), m.EncryptedBatch(he)]
    del he, t, d, b
    gc.collect()
    while objs:
        assert ref() is not None
        objs.pop()
        gc.collect()
    assert ref() is None


def test_three_participants_decrypt_a_tensor_and_a_data_set():
    parties = {pid: participant(pid) for pid in KEY_OWNERS}
    assert run(parties, {pid: m.InitProtocol(he) for pid, he in parties.items()})
    he = parties[2]
    enc = m.TTEncoder(he)
    x = np.arange(6.0).reshape(2, 3) / 4
    t = enc.encode_encrypt(m.TTShape([2, 4]), x)
    d = m.EncryptedData(he)
    for k in range(2):
        b = m.EncryptedBatch(he)
        b.add_item(enc.encode_encrypt(m.TTShape([2, 4]), x + k))
        b.add_item(enc.encode_encrypt(m.TTShape([2, 4]), x[:1] * k))
        d.add_batch(b)

    for inp in (t, d):
        protocols = {pid: m.DecryptProtocol(p) for pid, p in parties.items()}
        for proto in protocols.values():
            proto.set_plaintext_aggregator_id(AGGREGATOR)
        protocols[2].set_input(inp)
        assert run(parties, protocols)
        agg = protocols[AGGREGATOR]
        if inp is t:
            out = agg.get_output_double_tensor()
            assert out.dtype == np.float64 and out.shape == (2, 3)
            np.testing.assert_allclose(out, x, atol=1e-6)
            with pytest.raises(RuntimeError):
                agg.get_output_vector_double_tensor()
        else:
            outs = agg.get_output_vector_double_tensor()
            assert isinstance(outs, list) and len(outs) == 4
            for got, want in zip(outs, [x, x[:1] * 0, x + 1, x[:1]]):
                np.testing.assert_allclose(got, want, atol=1e-6)
