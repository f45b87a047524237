import copy
import gc

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m


def mockup(slots=32):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(slots, 3, 30, 10))
    return he


@pytest.fixture
def ctx():
    he = mockup()
    return he, m.TTEncoder(he)


X = np.arange(35.0).reshape(5, 7) / 35


def run_main_road(he, tiles, tol):
    enc = m.TTEncoder(he)
    x = enc.encode_encrypt(m.TTShape(tiles), X)
    y = enc.encode_encrypt(m.TTShape(tiles), X.tolist())
    # The scalar goes in before the product: added after it, at the rescaled chain
    # index, lattigo's scale ratio of a prime to 2^30 alone costs 2e-4 per slot.
    x.add_scalar(1, keep_unknowns_clear=True)
    x.multiply(y)
    x.sum_over_dim(0)
    expected = ((X + 1) * X).sum(axis=0, keepdims=True)
    assert np.max(np.abs(enc.decrypt_decode_double(x) - expected)) < tol
    back = m.CTileTensor(he)
    back.load_from_buffer(x.save_to_buffer())
    got = enc.decrypt_decode_double(back)
    assert got.shape == (1, 7) and np.max(np.abs(got - expected)) < tol


def test_main_road_on_the_simulator():
    run_main_road(mockup(), [4, 8], 1e-6)


@pytest.mark.skipif(not hasattr(m, "LattigoContext"), reason="lattigo backend not in the build")
def test_main_road_on_lattigo():
    he = m.LattigoContext()
    he.init(m.HeConfigRequirement(4096, 3, 30, 3))
    run_main_road(he, [64, 64], 1e-3)


def test_encoder_forms(ctx):
    he, enc = ctx
    p = enc.encode(m.TTShape([4, 8]), X.astype(np.float32))
    assert np.allclose(enc.decode_double(p), X.astype(np.float32))
    c = m.CTileTensor(he)
    enc.encrypt(c, p)
    back = m.PTileTensor(he)
    enc.decrypt(back, c)
    assert np.allclose(enc.decode_double(back), X, atol=1e-6)
    assert enc.assert_equals(c, "t", X) < 1e-6
    with pytest.raises(ValueError, match="Illegal chain index value"):
        enc.encode(m.TTShape([4, 8]), X, chain_index=99)
    with pytest.raises(TypeError):
        enc.encode(None, X)
    assert isinstance(enc.get_encoder(), m.Encoder)


def test_constructors_and_copies(ctx):
    he, enc = ctx
    s = m.TTShape([4, 8])
    s.set_original_sizes([5, 7])
    assert m.CTileTensor(HeContext=he, s=s).get_shape().tile_layout_to_string() == "( 4 x 8 )"
    with pytest.raises(TypeError):
        m.CTileTensor(he=he, s=s)
    with pytest.raises(TypeError):
        m.TileTensor()
    c = enc.encode_encrypt(m.TTShape([4, 8]), X)
    with pytest.raises(TypeError):
        c.__deepcopy__(None)
    for d in (m.CTileTensor(c), copy.copy(c), copy.deepcopy(c)):
        d.add_scalar(1.0)
        assert np.allclose(enc.decrypt_decode_double(c), X)
    p = enc.encode(m.TTShape([4, 8]), X)
    for q in (m.PTileTensor(p), copy.copy(p), copy.deepcopy(p)):
        q.set_chain_index(1)
        assert q.get_chain_index() == 1 and p.get_chain_index() != 1
    top = p.get_chain_index()
    q = enc.encode(m.TTShape([4, 8]), X, chain_index=1)
    assert p.get_set_chain_index(1).get_chain_index() == 1
    assert p.get_set_chain_index(q).get_chain_index() == 1
    assert p.get_reduce_chain_index().get_chain_index() == top - 1
    assert p.get_chain_index() == top
    other = m.TTEncoder(mockup())
    for mine, theirs in ((p, other.encode(m.TTShape([4, 8]), X, chain_index=1)),
                         (c, other.encode_encrypt(m.TTShape([4, 8]), X, chain_index=1))):
        for call in (mine.set_chain_index, mine.get_set_chain_index):
            with pytest.raises(ValueError, match="belong to different HE contexts"):
                call(theirs)
        assert mine.get_chain_index() == top
    with pytest.raises(TypeError):
        p.__deepcopy__(5)
    empty = m.PTileTensor(he)
    with pytest.raises(RuntimeError, match="This tile tensor has not been packed"):
        empty.validate_packed()
    assert empty.get_estimated_memory_usage_bytes() == -1


def test_tensor_kinds_and_refusals(ctx):
    he, enc = ctx
    c = enc.encode_encrypt(m.TTShape([4, 8]), X)
    c.add_tile_tensor(enc.encode(m.TTShape([4, 8]), X))
    c.add_tile_tensor(enc.encode_encrypt(m.TTShape([4, 8]), X))
    assert np.allclose(enc.decrypt_decode_double(c), 3 * X)
    c.multiply_scalar(2)
    c.multiply_scalar(0.5)
    c.multiply_scalar_raw(1)
    assert np.allclose(enc.decrypt_decode_double(c), 3 * X)
    with pytest.raises(TypeError):
        c.multiply_scalar("2")
    other = mockup()
    foreign = m.TTEncoder(other).encode_encrypt(m.TTShape([4, 8]), X)
    for call in (c.add_tile_tensor, c.add, c.multiply, c.get_add):
        with pytest.raises((ValueError, RuntimeError)):
            call(foreign)
    with pytest.raises(Exception):
        c.add(enc.encode_encrypt(m.TTShape([8, 4]), X[:, :4]))
    with pytest.raises(TypeError):
        c.add(None)
    with pytest.raises(TypeError):
        c.add_plain(c)
    assert np.allclose(enc.decrypt_decode_double(c), 3 * X)


def test_results_leave_receiver_unchanged(ctx):
    he, enc = ctx
    c = enc.encode_encrypt(m.TTShape([4, 8]), X)
    p = enc.encode(m.TTShape([4, 8]), X)
    results = [c.get_add(c), c.get_multiply(c), c.get_sub(c), c.get_add_plain(p),
               c.get_multiply_plain(p), c.get_add_scalar(2), c.get_multiply_scalar(3),
               c.get_square()]
    expected = [2 * X, X * X, 0 * X, 2 * X, X * X, X + 2, 3 * X, X * X]
    for r, e in zip(results, expected):
        assert np.allclose(enc.decrypt_decode_double(r), e, atol=1e-6)
    assert np.allclose(enc.decrypt_decode_double(c), X)


def test_shape_and_tiles_are_views(ctx):
    he, enc = ctx
    c = enc.encode_encrypt(m.TTShape([4, 8]), X)
    assert c.get_num_used_tiles() == 2
    t = c.get_tile_by_flat_index(1)
    assert isinstance(t, m.CTile) and isinstance(c.get_tile_at([0, 0]), m.CTile)
    with pytest.raises(ValueError, match="Accessing tensor by an illegal flat index 2"):
        c.get_tile_by_flat_index(2)
    s = c.get_shape()
    del c
    gc.collect()
    assert list(s.get_original_sizes()) == [5, 7]


def test_lifetimes_after_dropping_context_and_owner():
    he = mockup()
    enc = m.TTEncoder(he)
    c = enc.encode_encrypt(m.TTShape([4, 8]), X)
    tile = c.get_tile_by_flat_index(0)
    shape = c.get_shape()
    d = shape.get_dim(0)
    del he, c, shape
    gc.collect()
    assert np.allclose(enc.decrypt_decode_double(enc.encode_encrypt(m.TTShape([4, 8]), X)), X)
    assert d.get_original_size() == 5
    del enc
    gc.collect()
    assert tile.get_chain_index() >= 0


def test_lazy_mode_enum():
    assert m.LazyMode(2) == m.LazyMode.LAZY_LOADING and int(m.LazyMode.LAZY_ENCODING) == 1
    assert not hasattr(m, "LAZY_ENCODING")


@pytest.mark.parametrize("call", [
    lambda c: c.sum_over_dim([0, 1]),
    lambda c: c.sum_over_dim((0, 1)),
    lambda c: c.sum_tiles_over_dim([0]) or c.sum_in_tiles_over_dim([0, 1]),
])
def test_dimension_lists_accept_sequences(ctx, call):
    he, enc = ctx
    c = enc.encode_encrypt(m.TTShape([4, 8]), X)
    call(c)
    got = enc.decrypt_decode_double(c)
    assert got.shape == (1, 1) and abs(got[0, 0] - X.sum()) < 1e-6


def test_copying_reductions_leave_receiver_unchanged(ctx):
    he, enc = ctx
    c = enc.encode_encrypt(m.TTShape([4, 8]), X[:4])
    r = c.get_sum_in_tiles_over_dim(1)
    d = m.CTileTensor(c)
    d.sum_in_tiles_over_dim(1)
    assert np.allclose(enc.decrypt_decode_double(r), enc.decrypt_decode_double(d))
    assert np.allclose(enc.decrypt_decode_double(c), X[:4])
    with pytest.raises(TypeError):
        c.sum_over_dim(0.5)


@pytest.mark.parametrize("place, sizes", [((), [4, 8, 1]), ((0,), [1, 4, 8]), ((2,), [4, 8, 1])])
def test_add_dim(ctx, place, sizes):
    he, enc = ctx
    c = enc.encode_encrypt(m.TTShape([4, 8]), X)
    c.add_dim(*place)
    assert list(c.get_shape().get_tile_sizes()) == sizes
    assert enc.decrypt_decode_double(c).shape == tuple(5 if s == 4 else 7 if s == 8 else 1
                                                         for s in sizes)


def test_convolution_equals_numpy():
    he = mockup(4)
    enc = m.TTEncoder(he)
    img = np.arange(5 * 4 * 3, dtype=float).reshape(5, 4, 3) / 10
    w = (np.arange(2 * 2 * 2, dtype=float).reshape(2, 2, 2, 1) + 0.5) / 10
    image = enc.encode_encrypt(m.TTShape([1, 1, 4]), img)
    fshape = m.TTShape([1, 1, 1, 4])
    fshape.get_dim(3).duplicate(4)
    filters = enc.encode_encrypt(fshape, w)
    got = enc.decrypt_decode_double(image.get_convolution(filters, None, 1, 1))
    expected = np.zeros((1, 4 * 3 * 2, 3))
    for r in range(4):
        for col in range(3):
            for k in range(2):
                expected[0, (r * 3 + col) * 2 + k] = np.einsum(
                    "ijm,ij->m", img[r:r + 2, col:col + 2], w[:, :, k, 0])
    assert got.shape == expected.shape and np.max(np.abs(got - expected)) < 1e-6


def test_rotation_and_slice_equal_numpy():
    he = mockup(8)
    enc = m.TTEncoder(he)
    v = np.arange(32.0).reshape(4, 8) / 32
    c = enc.encode_encrypt(m.TTShape([1, 8]), v)
    c.rotate_along_dim(1, 3)
    assert np.allclose(enc.decrypt_decode_double(c), np.roll(v, -3, axis=1))
    s = c.get_slice(0, 2)
    assert np.allclose(enc.decrypt_decode_double(s), np.roll(v, -3, axis=1)[2:3])
    with pytest.raises(TypeError):
        c.rotate_along_dim(1, 3.0)
