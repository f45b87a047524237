import gc
import weakref

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m


@pytest.fixture
def tt():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    enc = m.TTEncoder(he)

    def make(v):
        return enc.encode_encrypt(m.TTShape([1, 8]), np.array([[float(v)]]))

    def val(t):
        return enc.decrypt_decode_double(t)[0, 0]

    return he, make, val


def test_insert_positions(tt):
    he, make, val = tt
    for i, expected in ((3, [0, 1, 2, 9]), (-3, [9, 0, 1, 2]), (-1, [0, 1, 9, 2])):
        v = m.CTileTensorVector([make(k) for k in range(3)])
        v.insert(i, make(9))
        assert [val(t) for t in v] == expected
    v = m.CTileTensorVector([make(k) for k in range(3)])
    for i in (-4, 4):
        with pytest.raises(IndexError):
            v.insert(i, make(9))
    assert len(v) == 3


def test_slices(tt):
    he, make, val = tt
    for s, left in ((slice(None, None, 2), [1, 3]), (slice(None, None, -1), []),
                    (slice(None, None, -2), [1, 3]), (slice(1, 4), [0, 4])):
        v = m.CTileTensorVector([make(k) for k in range(5)])
        del v[s]
        assert [val(t) for t in v] == left
    v = m.CTileTensorVector([make(k) for k in range(5)])
    part = v[1:3]
    assert type(part) is m.CTileTensorVector and [val(t) for t in part] == [1, 2]
    part[0].add_scalar(10)      # a copy: the source list is unchanged
    assert val(v[1]) == 1
    with pytest.raises(RuntimeError, match="^Left and right hand size of slice assignment have "
                                           "different sizes!$"):
        v[0:2] = part[0:1]
    assert [val(t) for t in v] == [0, 1, 2, 3, 4]
    v[0:2] = part
    assert [val(t) for t in v] == [11, 2, 2, 3, 4]
    with pytest.raises(ValueError):
        v[::0]


def test_copies_references_and_refusals(tt):
    he, make, val = tt
    t = make(1)
    v = m.CTileTensorVector()
    assert not v and repr(v) == "CTileTensorVector[]"
    v.append(t)
    t.add_scalar(5)             # the list holds a copy
    assert val(v[0]) == 1
    v[0].add_scalar(1)          # indexing gives the element itself
    assert val(v[0]) == 2
    assert repr(v).startswith("CTileTensorVector[") and v
    with pytest.raises(TypeError):
        v.extend([make(3), 5])
    assert len(v) == 1
    with pytest.raises(TypeError):
        m.CTileTensorVector([make(3), "x"])
    with pytest.raises(TypeError):
        v.append(5)
    v.extend(v)                 # by itself: doubles
    assert [val(x) for x in v] == [2, 2]
    popped = v.pop(-1)
    popped.add_scalar(1)
    assert len(v) == 1 and val(v[0]) == 2
    with pytest.raises(IndexError):
        m.CTileTensorVector().pop()
    with pytest.raises(IndexError):
        v[5]
    it = iter(v)
    assert val(next(it)) == 2
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    copy = m.CTileTensorVector(v)
    copy[0].add_scalar(1)
    assert val(v[0]) == 2 and val(copy[0]) == 3


def test_list_keeps_its_contexts_alive():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    ref = weakref.ref(he)
    v = m.CTileTensorVector()
    v.append(m.TTEncoder(he).encode_encrypt(m.TTShape([1, 8]), np.ones((1, 1))))
    it = iter(v)
    del he
    gc.collect()
    assert ref() is not None
    del v
    gc.collect()
    assert ref() is not None   # the iterator keeps the list
    del it
    gc.collect()
    assert ref() is None
