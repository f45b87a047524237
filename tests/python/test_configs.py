import struct

import pytest

import _pynorvanta_cppwrappers as m


def test_bootstrap_config_defaults_and_settings():
    c = m.BootstrapConfig()
    assert c.target_chain_index == -1
    assert c.store_enc_matrices and c.load_enc_matrices
    assert not c.support_complex_data and not c.duplicate_real_input
    assert c.range == m.BootstrapRange.DEFAULT_RANGE
    assert c.verbose == m.Verbosity.VERBOSITY_NONE
    c.range = m.BootstrapRange.UNIT_RANGE
    c.support_complex_data = True
    c.target_chain_index = 7
    assert int(c.range) == 1 and c.support_complex_data and c.target_chain_index == 7
    assert m.BootstrapRange(2) == m.BootstrapRange.EXTENDED_RANGE
    assert not isinstance(c, m.SaveableBasic)


@pytest.mark.parametrize("name, value", [("range", 1), ("verbose", 0), ("target_chain_index", 1.0),
                                         ("target_chain_index", 2**31)])
def test_bootstrap_config_refuses_unconverted_values(name, value):
    c = m.BootstrapConfig()
    with pytest.raises(TypeError):
        setattr(c, name, value)
    assert getattr(m.BootstrapConfig(), name) == getattr(c, name)


def test_bootstrap_range_values_stay_in_the_enum():
    assert not hasattr(m, "UNIT_RANGE") and not hasattr(m, "min_chain_index_for_bootstrapping")
    assert not hasattr(m.BootstrapConfig(), "min_chain_index_for_bootstrapping")
    assert m.BootstrapRange.UNIT_RANGE.value == 1


def test_padding2d():
    p = m.Padding2d()
    assert (p.left, p.right, p.up, p.down) == (0, 0, 0, 0) and p.all_zero()
    p = m.Padding2d(1, 2, 3, 4)
    assert (p.left, p.right, p.up, p.down) == (1, 2, 3, 4)
    assert (p.get_max_left_right(), p.get_max_up_down()) == (2, 4)
    assert "left=1, right=2, up=3, down=4" in p.to_string()
    p.left = 5
    assert p.left == 5 and not p.all_zero()
    with pytest.raises(ValueError, match="^The left padding of Padding2d is -5"):
        p.left = -5  # once stored as it was; test_setting_checks.py has each amount
    assert p.left == 5
    p.set(0, 0, 0, 0)
    assert p.all_zero()
    with pytest.raises(TypeError):
        p.up = 1.5
    with pytest.raises(TypeError):
        m.Padding2d(1, 2, 3)


def test_plain_shape():
    s = m.PlainShape()
    assert s.get_shape() == [] and s.get_batch_dimension() is None
    empty = s.save_to_buffer()
    count = {4: "<i", 8: "<q"}[len(empty) - 1]
    t = m.PlainShape()
    t.load_from_buffer(struct.pack(count, 2) + struct.pack("<ii?i", 2, 3, True, 0))
    # A batch dimension 0 is a set one, not a missing one.
    assert t.get_shape() == [2, 3] and t.get_batch_dimension() == 0
    u = m.PlainShape()
    u.load_from_buffer(t.save_to_buffer())
    assert u.get_shape() == [2, 3] and u.get_batch_dimension() == 0
    u.load_from_buffer(empty)
    assert u.get_shape() == [] and u.get_batch_dimension() is None
    with pytest.raises(TypeError):
        u.load_from_buffer(bytearray(empty))
