import copy
import gc
import re

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m


def test_action_type_values_and_module_attributes():
    assert m.OTHER_ACTION_TYPE == m.ActionType.OTHER_ACTION_TYPE == 2
    assert int(m.ActionType.MULTIPLICATIVE_ACTION_TYPE) == 1
    assert m.ADDITIVE_ACTION_TYPE == m.ActionType.ADDITIVE_ACTION_TYPE
    assert m.ActionType(2).name == "OTHER_ACTION_TYPE"


def test_dim_basic_state():
    d = m.TTDim(5, 8)
    assert (d.get_original_size(), d.get_tile_size(), d.get_num_duplicated()) == (5, 8, 1)
    assert (d.get_external_size(), d.get_num_used_slots(), d.get_num_unused_slots()) == (1, 5, 3)
    assert not (d.is_incomplete() or d.is_interleaved() or d.get_is_complex_packed()
                or d.get_are_unused_slots_unknown())


@pytest.mark.parametrize("make, exc, msg", [
    (lambda: m.TTDim(5, 6), ValueError, "Tile size must be a power of 2"),
    (lambda: m.TTDim(-1, 8, 2), ValueError, "Incomplete shape must not have duplicated"),
    (lambda: m.TTDim(5, 8).set_tile_size(3), ValueError, "Tile size must be a power of 2"),
    (lambda: m.TTDim(5, 8).reduce_original_size(7), RuntimeError, "cannot increase original size"),
    (lambda: m.TTDim(5, 8).duplicate(0), ValueError, "Illegaul value to duplicate: 0"),
    (lambda: m.TTDim(5, 8).duplicate(), ValueError, "cannot be duplicated"),
    (lambda: m.TTDim(5, 8).set_interleaved_external_size(4), ValueError,
     r"^TTDim\.set_interleaved_external_size: dim \[5/8\] is not interleaved$"),
    (lambda: m.TTDim(5.0, 8), TypeError, None),
    (lambda: m.TTDim(5, 8).is_compatible(None), TypeError, None),
    (lambda: hash(m.TTDim(5, 8)), TypeError, None),
    (lambda: m.TTShape([3]), ValueError, "Tile size must be a power of 2"),
    (lambda: m.TTShape([4, 8]).get_dim(2), ValueError, "Dimension 2 does not exist for this shape"),
    (lambda: m.TTShape([4]).set_diagonalized(True), ValueError,
     "To turn on diagonlization at least two dimensions must be present"),
    (lambda: m.TTShape([2, 4, 8]).get_sub_shape(2, 2), ValueError, "Can't return an empty sub shape"),
    (lambda: m.TTShape([2, 4]).get_sub_shape(0, 3), ValueError, "does not exist for this shape"),
    (lambda: m.TTShape([2, 4]).insert_dim_at(m.TTDim(1, 2), 3), ValueError, "does not exist"),
    (lambda: m.TTShape([2, 4]).get_rotate_offset_of_dim(-2), ValueError, "does not exist"),
    (lambda: m.TTShape([2, 4]).is_rotatable(-1), ValueError, "does not exist"),
    (lambda: m.TTShape([2, 4]).is_degenerate_tile_dim(5), IndexError, None),
    (lambda: m.TTShape([2, 4]).set_original_sizes([1, 2, 3]), ValueError,
     r"^TTShape\.set_original_sizes: 3 sizes were given for a shape of 2 dimensions; give one "
     r"size a dimension$"),
    (lambda: m.TTShape([2, 4]).assert_compatible(m.TTShape([2])), ValueError, None),
    (lambda: m.TTShape([2, 4]).is_compatible(m.TTShape([2, 4]), action_type=m.OTHER_ACTION_TYPE),
     TypeError, None),
])
def test_refusals(make, exc, msg):
    with pytest.raises(exc, match=msg):
        make()


def test_duplicate_incomplete_dimension():
    d = m.TTDim(-1, 8)
    assert d.is_incomplete()
    d.duplicate()
    assert (d.get_original_size(), d.get_num_duplicated(), d.is_fully_duplicated()) == (1, 8, True)
    with pytest.raises(ValueError, match="Dimension already duplicated"):
        d.duplicate()


def test_setters_return_detached_copies_and_refusals_change_nothing():
    d = m.TTDim(5, 8)
    d2 = d.set_tile_size(16)
    assert d.get_tile_size() == d2.get_tile_size() == 16
    d.set_tile_size(32)
    assert d2.get_tile_size() == 16
    with pytest.raises(ValueError):
        d.set_tile_size(3)
    assert d.get_tile_size() == 32


def test_interleaved_reduce_original_size():
    d = m.TTDim(20, 4, is_interleaved=True)
    assert d.get_external_size() == 5
    assert d.reduce_original_size(10).get_external_size() == 5
    assert d.reduce_original_size(10, 6).get_external_size() == 6
    assert d.set_interleaved(True, external_size_divisor=4).get_external_size() == 4


def test_dim_equality():
    assert m.TTDim(5, 8) == m.TTDim(5, 8)
    assert m.TTDim(5, 8) != m.TTDim(5, 16)
    assert not (m.TTDim(5, 8) == 5)


@pytest.mark.parametrize("tshape", [[4, 8], np.array([4, 8], dtype=np.int32), np.array([[4, 8]])])
def test_shape_from_tile_sizes(tshape):
    s = m.TTShape(tshape)
    assert list(s.get_tile_sizes()) == [4, 8]
    assert s.tile_layout_to_string() == "( 4 x 8 )"
    assert s.get_num_slots_in_tile() == 32 and s.get_num_dims() == 2
    assert s.is_incomplete() and s.are_all_dims_incomplete()
    o = s.get_original_sizes()
    assert o.dtype == np.int32 and list(o) == [-1, -1]


def test_empty_shape():
    s = m.TTShape()
    assert s.tile_layout_to_string() == "(  )"
    assert s.get_num_used_tiles() == s.get_num_slots_in_tile() == 1
    assert s.are_all_dims_incomplete()


def test_rotate_offsets_and_sub_shape():
    s = m.TTShape([2, 4, 8])
    assert [s.get_rotate_offset_of_dim(i) for i in (0, 1, 2, 5, -1)] == [32, 8, 1, 1, 64]
    assert s.get_sub_shape(1, 3).get_num_dims() == 2


def test_add_dim_forms():
    a, b = m.TTShape([4, 8]), m.TTShape([4, 8])
    a.add_dim(m.TTDim(5, 8), 7)
    b.add_dim(5, 8)
    a.add_dim(m.TTDim(1, 2), 0)
    assert list(a.get_tile_sizes()) == [2, 4, 8, 8]
    assert list(b.get_original_sizes()) == [-1, -1, 5]
    assert a.get_dim(3) == b.get_dim(2)


def test_shape_identity_copies_and_bytes():
    s = m.TTShape([4, 8])
    s.set_original_sizes([3, 5])
    for c in (m.TTShape(s), copy.copy(s), copy.deepcopy(s)):
        assert c != s and list(c.get_original_sizes()) == [3, 5]
    with pytest.raises(TypeError):
        s.__deepcopy__(None)
    t = m.TTShape()
    t.load_from_buffer(s.save_to_buffer())
    assert t.tile_layout_to_string() == "( 4 x 8 )" and list(t.get_original_sizes()) == [3, 5]
    assert hash(s) != hash(t)


def test_compatibility():
    a, b = m.TTShape([4, 8]), m.TTShape([4, 8])
    a.set_original_sizes([4, 8])
    b.set_original_sizes([4, 8])
    assert a.is_compatible(b) and a.is_compatible(b, actionType=m.ADDITIVE_ACTION_TYPE)
    assert not a.is_compatible(m.TTShape([4]))
    a.assert_compatible(b, action_type=m.MULTIPLICATIVE_ACTION_TYPE, text="x")
    a.apply_compatibility_adjustments(b, action_type=m.OTHER_ACTION_TYPE)


def test_duplicated_dims_copy_and_unknowns():
    s = m.TTShape([4, 8])
    with pytest.raises(ValueError, match="Original size must be a positive number"):
        s.set_original_sizes([3, -5])
    d = s.get_with_duplicated_dims([0, 1])
    assert list(d.get_original_sizes()) == [1, 1]
    assert d.get_dim(0).is_fully_duplicated() and d.get_dim(1).is_fully_duplicated()
    assert list(s.get_original_sizes()) == [-1, -1]
    s.set_original_sizes([3, 5])
    s.set_all_unused_slots_unknown()
    assert s.contains_unknown_unused_slots()
    s.clear_unknowns()
    assert not s.contains_unknown_unused_slots()


def test_dim_view_reaches_shape_and_outlives_changes():
    s = m.TTShape([4, 8])
    v = s.get_dim(1)
    copy_ = v.set_tile_size(16)
    assert list(s.get_tile_sizes()) == [4, 16]
    copy_.set_tile_size(2)
    assert list(s.get_tile_sizes()) == [4, 16]
    # The view stays usable while the shape gains dimensions (its storage moves).
    for _ in range(20):
        s.add_dim(1, 1)
    v.set_tile_size(32)
    assert list(s.get_tile_sizes())[:2] == [4, 32]
    # Inserting a view of the same shape copies it and changes no other dimension.
    s.insert_dim_at(v, 0)
    assert list(s.get_tile_sizes())[:3] == [32, 4, 32]
    # Changes made on the shape are seen by the view.
    s.get_dim(1).set_tile_size(64)
    assert v.get_tile_size() == 64 == s.get_tile_sizes()[1]
    # The view keeps the shape alive.
    w = m.TTShape([2]).get_dim(0)
    gc.collect()
    assert w.set_tile_size(4).get_tile_size() == 4 and w.get_tile_size() == 4


# Every TTShape method that Python reaches, called on shapes of every kind (empty,
# incomplete, complete, interleaved, complex-packed, duplicated, diagonalized) with
# arguments within and beyond them. Each returns, or raises a sentence and leaves the shape
# as it was; none answers with an assertion's text or a source path
# (set_original_sizes([1, 2, 3]) of two dimensions said "src/norvanta/math/tiletensor/
# TTShape.cpp:280: setOriginalSizes: Assertion failed: orgSizes.size() == dims.size()").
def shape_kinds():
    def complete(tile_sizes, sizes):
        s = m.TTShape(tile_sizes)
        s.set_original_sizes(sizes)
        return s

    def built(*dims):
        s = m.TTShape()
        for d in dims:
            s.add_dim(d)
        return s

    diagonalized = complete([2, 2], [4, 2])
    diagonalized.set_diagonalized(True)
    return {
        "empty": m.TTShape,
        "incomplete": lambda: m.TTShape([2, 4]),
        "complete": lambda: complete([2, 4], [3, 5]),
        "full": lambda: complete([2, 4, 1], [2, 4, 1]),
        "interleaved": lambda: built(m.TTDim(5, 2, is_interleaved=True), m.TTDim(3, 4)),
        "complex": lambda: built(m.TTDim(6, 4, is_complex_packed=True), m.TTDim(2, 2)),
        "duplicated": lambda: m.TTShape([4, 8]).get_with_duplicated_dims([0]),
        "unknowns": lambda: (lambda s: (s.set_all_unused_slots_unknown(), s)[1])(
            complete([4, 8], [3, 5])),
        "diagonalized": lambda: m.TTShape(diagonalized),
    }


DIMS = [-2, -1, 0, 1, 2, 9]
SHAPE_CALLS = {
    "add_dim": [(m.TTDim(1, 2), p) for p in (-5, 0, 1, 2, 9)] + [(3, 4), (-1, 2, 2), (5, 8, 1, True)],
    "apply_compatibility_adjustments": [
        (o, a) for o in (m.TTShape(), m.TTShape([2, 4]), m.TTShape([2, 4, 1]))
        for a in (m.ADDITIVE_ACTION_TYPE, m.MULTIPLICATIVE_ACTION_TYPE, m.OTHER_ACTION_TYPE)],
    "are_all_dims_incomplete": [()],
    "assert_compatible": [(m.TTShape(),), (m.TTShape([2, 4]),), (m.TTShape([2, 4]), m.OTHER_ACTION_TYPE, "x")],
    "clear_unknowns": [()],
    "contains_unknown_unused_slots": [()],
    "get_dim": [(d,) for d in DIMS],
    "get_external_sizes": [()],
    "get_incomplete_tile_sizes_and_interleaved": [()],
    "get_num_dims": [()],
    "get_num_slots_in_tile": [()],
    "get_num_used_tiles": [()],
    "get_original_sizes": [(), (True,)],
    "get_rotate_offset_of_dim": [(d,) for d in DIMS],
    "get_sub_shape": [(a, b) for a in DIMS for b in DIMS],
    "get_tile_sizes": [()],
    "get_with_duplicated_dim": [(d,) for d in DIMS],
    "get_with_duplicated_dims": [([],), ([0, 0],), ([0, 1],), ([9],), ([-1],)],
    "insert_dim_at": [(m.TTDim(1, 2), p) for p in DIMS],
    "is_compatible": [(m.TTShape(),), (m.TTShape([2, 4]), m.ADDITIVE_ACTION_TYPE)],
    "is_degenerate_tile_dim": [(d,) for d in DIMS],
    "is_diagonalized": [()],
    "is_incomplete": [()],
    "is_rotatable": [(d,) for d in DIMS],
    "set_all_unused_slots_unknown": [()],
    "set_diagonalized": [(True,), (False,)],
    "set_original_sizes": [([],), ([1],), ([3, 5],), ([1, 2, 3],), ([0, 1],), ([-1, -1],),
                           ([2**31 - 1, 1],), ([3, 5], True)],
    "tile_layout_to_string": [()],
}


def test_every_shape_method_has_a_row():
    own = {n for n in dir(m.TTShape) if not n.startswith("_")} - set(dir(m.SaveableBasic))
    assert sorted(own) == sorted(SHAPE_CALLS)


@pytest.mark.parametrize("method", sorted(SHAPE_CALLS))
def test_a_shape_method_returns_or_refuses_in_a_sentence_and_changes_nothing(method):
    for kind, make in shape_kinds().items():
        for args in SHAPE_CALLS[method]:
            shape = make()
            before = shape.save_to_buffer()
            try:
                getattr(shape, method)(*args)
            except (ValueError, IndexError, RuntimeError) as e:
                text = str(e)
                assert "Assertion failed" not in text, (kind, args, text)
                assert not re.search(r"[\w/]+\.(cpp|h)\b", text), (kind, args, text)
                assert shape.save_to_buffer() == before, (kind, args, text)
