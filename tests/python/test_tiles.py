import copy
import gc

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m


def test_main_road(he, enc):
    c = enc.encode_encrypt([1, 2, 3, 4])
    c.multiply(c)
    c.rotate(1)
    assert list(enc.decrypt_decode_double(c)) == [4, 9, 16, 0, 0, 0, 0, 1]
    c2 = m.load_ctile(he, c.save_to_buffer())
    assert type(c2) is m.CTile
    assert list(enc.decrypt_decode_double(c2)) == [4, 9, 16, 0, 0, 0, 0, 1]
    with pytest.raises(RuntimeError,
                       match="^Expected input to contain an object of type PTile. Instead found CTile$"):
        m.load_ptile(he, c.save_to_buffer())
    p = m.load_ptile(he, enc.encode([1.5]).save_to_buffer())
    assert type(p) is m.PTile and enc.decode_double(p)[0] == 1.5


def test_files(he, enc, tmp_path):
    c = enc.encode_encrypt([1.5, 2.5])
    path = str(tmp_path / "c.bin")
    assert c.save_to_file(path) > 0
    assert list(enc.decrypt_decode_double(m.load_ctile_from_file(he, path))[:2]) == [1.5, 2.5]
    for name in (path.encode(), bytearray(path.encode())):  # file names may be bytes too
        assert list(enc.decrypt_decode_double(m.load_ctile_from_file(he, name))[:2]) == [1.5, 2.5]
    p = enc.encode([7.0])
    p.save_to_file(path)
    assert enc.decode_double(m.load_ptile_from_file(he, path))[0] == 7.0
    empty = m.CTile(he)
    empty.load_from_buffer(c.save_to_buffer())
    with pytest.raises(TypeError):
        empty.load_from_buffer(bytearray(c.save_to_buffer()))


def test_copies_are_independent(he, enc):
    c = enc.encode_encrypt([1.0, 2.0])
    copies = [m.CTile(c), copy.copy(c), copy.deepcopy(c)]
    c.add_scalar(10)
    for d in copies:
        assert list(enc.decrypt_decode_double(d)[:2]) == [1.0, 2.0]
    a, b = copy.deepcopy([c, c])  # Python's memo keeps shared references shared
    assert a is b and a is not c
    p = enc.encode([1.0])
    q = m.PTile(p)
    q.add(p)
    assert enc.decode_double(p)[0] == 1.0 and enc.decode_double(q)[0] == 2.0
    assert enc.decode_double(copy.deepcopy(p))[0] == 1.0


def test_operations(he, enc):
    def dec(c):
        return list(np.round(enc.decrypt_decode_double(c), 9))

    c = enc.encode_encrypt([1.0, 2.0])
    d = enc.encode_encrypt([3.0, 4.0])
    prod = c.get_multiply(d)
    assert dec(prod)[:2] == [3.0, 8.0] and dec(c)[:2] == [1.0, 2.0]
    c.add_tile(enc.encode([1.0, 1.0]))
    assert dec(c)[:2] == [2.0, 3.0]
    c.sub(d)
    assert dec(c)[:2] == [-1.0, -1.0]
    c.negate()
    c.multiply_scalar(2.5)
    assert dec(c)[:2] == [2.5, 2.5]
    c.multiply_scalar(np.float32(0.5))  # never truncated to the integer 0
    assert dec(c)[:2] == [1.25, 1.25]
    # An integer taken whole (2^30 + 1.25 is exact), within what the context's integer
    # bits hold at this chain index.
    c.add_scalar(2 ** 30)
    assert dec(c)[0] == 2 ** 30 + 1.25
    s = enc.encode_encrypt([1.0] * 8)
    s.inner_sum()
    assert dec(s) == [8.0] * 8
    s.clear_last_n_slots(3)
    assert dec(s) == [8.0] * 5 + [0.0] * 3
    r = enc.encode_encrypt([1.0, 0, 0, 0, 0, 0, 0, 5.0])
    r.rotate(-1)
    assert dec(r)[:2] == [5.0, 1.0]
    assert m.CTile(he).is_empty() and not r.is_empty()
    assert r.get_he_context() is he
    assert r.get_current_device() == (m.DEVICE_CPU, 0)
    r.to_device(type=m.DEVICE_CPU, device_id=0)


@pytest.mark.parametrize("call, exc, text", [
    (lambda he, c: c.inner_sum(0, 8), ValueError, "^Rotation offsets should be positive.$"),
    (lambda he, c: c.inner_sum(1, 0), ValueError, "^Rotation offsets should be positive.$"),
    (lambda he, c: c.clear_last_n_slots(-1), ValueError, r"\], while the given number is -1$"),
    (lambda he, c: c.clear_last_n_slots(n=3), TypeError,
     "got an unexpected keyword argument 'n'; its signature is clear_last_n_slots"),
    (lambda he, c: c.add(None), TypeError, "incompatible function arguments"),
    (lambda he, c: c.rotate(1.5), TypeError, "The rotation offset must be an integer, not float"),
    (lambda he, c: c.__deepcopy__([]), TypeError, "incompatible function arguments"),
    (lambda he, c: m.PTile(None), TypeError, "incompatible constructor arguments"),
    (lambda he, c: c.bootstrap(), RuntimeError, "bootstrap"),
])
def test_errors(he, enc, call, exc, text):
    c = enc.encode_encrypt([1.0, 2.0])
    with pytest.raises(exc, match=text):
        call(he, c)
    assert list(enc.decrypt_decode_double(c)[:2]) == [1.0, 2.0]


def test_objects_keep_a_dropped_context_alive():
    def context():
        he = m.MockupContext()
        he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
        return he

    enc = m.Encoder(context())
    gc.collect()
    c = enc.encode_encrypt([1.5, 2.0])
    p = enc.encode([2.0])
    del enc
    gc.collect()
    d = m.CTile(c)
    e = copy.deepcopy(c)
    del c
    gc.collect()
    d.multiply_plain(p)
    d.multiply(e)
    he = d.get_he_context()
    assert enc_values(he, d)[:2] == [4.5, 0.0]

    he = context()
    buf = m.Encoder(he).encode_encrypt([3.0]).save_to_buffer()
    loaded, empty = m.load_ctile(he, buf), m.PTile(he)
    del he
    gc.collect()
    loaded.add_scalar(1.0)
    assert enc_values(loaded.get_he_context(), loaded)[0] == 4.0
    assert empty.slot_count() == 8

    # Once every object made from a context is gone, the context goes too.
    import weakref
    he = context()
    c = m.Encoder(he).encode_encrypt([1.0])
    ref = weakref.ref(he)
    del he
    gc.collect()
    assert ref() is not None
    del c
    gc.collect()
    assert ref() is None


def enc_values(he, c):
    return list(m.Encoder(he).decrypt_decode_double(c))


@pytest.mark.parametrize("bad", [np.float32(1.5), np.float32(1.0), np.float64(1.0), 1.0])
def test_integer_parameters_take_no_floats(enc, bad):
    c = enc.encode_encrypt([1.0, 2.0])
    with pytest.raises(TypeError):
        c.rotate(bad)
    with pytest.raises(TypeError):
        c.set_chain_index(bad)
    c.rotate(np.int64(1))
    assert enc.decrypt_decode_double(c)[0] == 2.0


def test_corrupt_bytes_raise_runtime_error(he, enc):
    good = enc.encode_encrypt([1.0, 2.0]).save_to_buffer()
    name = good.index(b"CTile")
    bad = good[:name + 4] + b"\x9e" + good[name + 5:]  # a class name that is not UTF-8
    with pytest.raises(RuntimeError, match=r"(?i)\\x9e"):
        m.load_ctile(he, bad)
    for cut in (0, 3, len(good) // 2, len(good) - 1):
        with pytest.raises(RuntimeError):
            m.load_ctile(he, good[:cut])
