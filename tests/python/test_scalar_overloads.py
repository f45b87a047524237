"""The scalar members of tiles and tile tensors take an integer through their integer
overload, a real number through the real one and a complex number through the
complex one, on every backend: pybind11 takes the first overload that accepts an
argument, and its real overload accepts integers and its complex one reals."""
import re

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_contexts import backends


@pytest.fixture(scope="module", params=backends(slots=32, fractional_bits=40), ids=lambda b: b[0])
def ctx(request):
    he = request.param[1]()
    return he, m.Encoder(he), m.TTEncoder(he)


# Scalar members and the order their overloads must have: narrowest type first.
MEMBERS = [
    (m.CTile, "add_scalar", ["int", "float", "complex"]),
    (m.CTile, "multiply_scalar", ["int", "float", "complex"]),
    (m.CTile, "multiply_scalar_raw", ["float", "complex"]),
    (m.CTileTensor, "multiply_scalar", ["int", "float"]),
    (m.CTileTensor, "multiply_scalar_raw", ["float"]),
    (m.CTileTensor, "add_scalar", ["float"]),
    (m.CTileTensor, "get_add_scalar", ["float"]),
    (m.CTileTensor, "get_multiply_scalar", ["float"]),
]


@pytest.mark.parametrize("cls, name, kinds", MEMBERS, ids=[f"{c.__name__}.{n}"
                                                          for c, n, _ in MEMBERS])
def test_overloads_go_from_the_narrowest_type_to_the_widest(cls, name, kinds):
    doc = getattr(cls, name).__doc__
    annotations = re.findall(r"^(?:\d+\. )?" + name + r"\(self: [\w.]+, \w+: ([^,)=]+)", doc,
                             re.M)
    # pybind11 names the real type by the protocol it accepts.
    names = {"int": "int", "typing.SupportsFloat": "float", "float": "float",
             "complex": "complex"}
    assert [names[a.split(" | ")[0].strip()] for a in annotations] == kinds


# (argument, its kind, the value it stands for)
ARGUMENTS = [
    (3, "int", 3.0), (np.int64(3), "int", 3.0), (True, "int", 1.0),
    (2.5, "float", 2.5), (np.float64(2.5), "float", 2.5), (np.float32(0.5), "float", 0.5),
    (4.0, "float", 4.0),
]


@pytest.mark.parametrize("arg, kind, value", ARGUMENTS, ids=[f"{type(a).__name__}({a})"
                                                             for a, _, _ in ARGUMENTS])
def test_a_scalar_reaches_the_overload_of_its_type(ctx, arg, kind, value):
    he, enc, tenc = ctx
    x = [0.25 * (i % 4) for i in range(8)]
    scaled = he.get_traits().supports_scaled_encoding

    def state(obj):
        return (obj.get_chain_index(), obj.get_scale() if scaled else None)

    # An integer factor (or a whole real one, which takes the integer path) leaves
    # chain index and scale as they were; a real one raises the scale or spends an
    # index.
    costs = kind == "float" and value != int(value)
    c = enc.encode_encrypt(x)
    c.add_scalar(arg)
    assert np.allclose(enc.decrypt_decode_double(c)[:8], np.array(x) + value, atol=1e-3)
    c = enc.encode_encrypt(x)
    before = state(c)
    c.multiply_scalar(arg)
    assert np.allclose(enc.decrypt_decode_double(c)[:8], np.array(x) * value, atol=1e-3)
    if scaled:
        assert (state(c) != before) == costs

    X = np.arange(8.0).reshape(8, 1) / 8
    shape = m.TTShape([he.slot_count(), 1])
    t = tenc.encode_encrypt(shape, X)
    before = state(t.get_tile_by_flat_index(0))
    t.multiply_scalar(arg)
    assert np.allclose(tenc.decrypt_decode_double(t), X * value, atol=1e-3)
    if scaled and (kind == "int" or costs):  # a tensor's real path masks even a whole one
        assert (state(t.get_tile_by_flat_index(0)) != before) == costs
    t = tenc.encode_encrypt(shape, X)
    assert np.allclose(tenc.decrypt_decode_double(t.get_add_scalar(arg)), X + value, atol=1e-3)
    assert np.allclose(tenc.decrypt_decode_double(t.get_multiply_scalar(arg)), X * value,
                       atol=1e-3)


def test_a_complex_scalar_with_no_imaginary_part_is_real(ctx):
    he, enc, _ = ctx
    c = enc.encode_encrypt([1.0, 2.0])
    c.add_scalar(2 + 0j)
    c.multiply_scalar(3 + 0j)
    assert np.allclose(enc.decrypt_decode_double(c)[:2], [9.0, 12.0], atol=1e-3)
