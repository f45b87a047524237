import pytest

import _pynorvanta_cppwrappers as m


def test_shared_members_reach_both_kinds(enc):
    for tile in (enc.encode_encrypt([1.0, 2.0]), enc.encode([1.0, 2.0])):
        assert isinstance(tile, m.Tile) and tile.slot_count() == 8
        top = tile.get_chain_index()
        tile.set_chain_index(top)
        assert tile.get_chain_index() == top
        tile.reduce_chain_index()
        assert tile.get_chain_index() == top - 1
        tile.set_chain_index(chain_index=top - 2)
        assert tile.get_chain_index() == top - 2


def test_scale_accepts_numbers_only(enc):
    c = enc.encode_encrypt([1.0])
    c.set_scale(2)
    assert c.get_scale() == 2.0 and isinstance(c.get_scale(), float)
    c.set_scale(scale=2.5)
    assert c.get_scale() == 2.5
    for call in (lambda: c.set_scale("2"), lambda: c.set_chain_index(1.5),
                 lambda: c.set_chain_index("1")):
        with pytest.raises(TypeError):
            call()
    assert c.get_scale() == 2.5


def test_tile_has_no_constructor():
    with pytest.raises(TypeError):
        m.Tile()
