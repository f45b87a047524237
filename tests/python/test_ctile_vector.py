import gc
import weakref

import pytest

import _pynorvanta_cppwrappers as m


def values(enc, c):
    return enc.decrypt_decode_double(c)[0]


def test_list_protocol(he, enc):
    v = m.CTileVector()
    assert not v and repr(v) == "CTileVector[]"
    for x in (1.0, 2.0, 3.0):
        v.append(enc.encode_encrypt(x))
    assert len(v) == 3 and v
    v.insert(len(v), enc.encode_encrypt(4.0))
    v.insert(-1, enc.encode_encrypt(3.5))
    with pytest.raises(IndexError):
        v.insert(len(v) + 1, enc.encode_encrypt(0.0))
    assert [values(enc, c) for c in v] == [1.0, 2.0, 3.0, 3.5, 4.0]
    assert values(enc, v.pop(-1)) == 4.0
    assert values(enc, v.pop()) == 3.5
    s = v[::2]
    assert type(s) is m.CTileVector and [values(enc, c) for c in s] == [1.0, 3.0]
    del v[1]
    assert [values(enc, c) for c in m.CTileVector(v)] == [1.0, 3.0]
    with pytest.raises(RuntimeError, match="Left and right hand size of slice assignment have "
                                           "different sizes!"):
        v[0:2] = s[0:1]
    assert len(v) == 2
    with pytest.raises(IndexError):
        m.CTileVector().pop()
    with pytest.raises(TypeError):
        v.append([1.0])


def test_references_and_copies(enc):
    v = m.CTileVector([enc.encode_encrypt(1.0), enc.encode_encrypt(2.0)])
    v[0].add_scalar(10)  # a reference into the list
    assert values(enc, v[0]) == 11.0
    popped = v.pop(0)
    popped.add_scalar(1)
    assert [values(enc, c) for c in v] == [2.0]
    with pytest.raises(Exception):
        v.extend([enc.encode_encrypt(5.0), enc.encode_encrypt(6.0), "not a tile"])
    assert len(v) == 1


def test_list_keeps_contexts_alive():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    ref = weakref.ref(he)
    v = m.CTileVector()
    v.append(m.Encoder(he).encode_encrypt(2.0))
    del he
    gc.collect()
    assert ref() is not None
    v[0].multiply(v[0])
    assert m.Encoder(v[0].get_he_context()).decrypt_decode_double(v[0])[0] == 4.0
    del v
    gc.collect()
    assert ref() is None


def test_native_function_evaluator(he, enc):
    fe = m.NativeFunctionEvaluator(he)
    with pytest.raises(ValueError, match="Empty multiplicands vector"):
        fe.total_product(m.CTileVector(), he)
    with pytest.raises(RuntimeError, match="not implemented"):
        fe.total_product(m.CTileVector([enc.encode_encrypt(2.0)]), he)
    c = enc.encode_encrypt(2.0)
    with pytest.raises(RuntimeError, match="not implemented"):
        fe.power_in_place(c, 2)
    assert values(enc, c) == 2.0
