"""HeProfile from Python: a new profile, its text form, and the requirement that refers
into it."""
import gc
import sys

import pytest

import _pynorvanta_cppwrappers as m

# The test command runs this file again without the optional backends.
pytestmark = pytest.mark.backends


def test_a_new_profile():
    p = m.HeProfile()
    assert p.get_optimal_batch_size() == -1
    assert p.get_context_name() == ""
    assert isinstance(repr(p), str)
    with pytest.raises(TypeError):
        p.to_string(m.Verbosity.VERBOSITY_LOW)  # the text form takes no verbosity


def test_the_text_form_round_trips_and_bad_text_changes_nothing():
    p = m.HeProfile()
    p.set_not_secure_mockup()
    p.get_he_config_requirement().num_slots = 64
    q = m.HeProfile()
    q.from_string(p.to_string())
    assert q.to_string() == p.to_string()
    assert q.get_context_name() == "Mockup_Mockup"
    assert q.get_he_config_requirement().security_level == 0
    with pytest.raises(RuntimeError, match="^Loading HE profile from string failed"):
        q.from_string("x")
    assert q.to_string() == p.to_string()


def test_the_requirement_refers_into_the_profile_and_keeps_it_alive():
    p = m.HeProfile()
    refs = sys.getrefcount(p)
    r = p.get_he_config_requirement()
    assert sys.getrefcount(p) == refs + 1
    r.security_level = 0
    assert p.get_he_config_requirement().security_level == 0
    del p
    gc.collect()
    r.num_slots = 16
    assert r.num_slots == 16 and r.security_level == 0


def test_copies_and_the_non_secure_settings():
    p = m.HeProfile()
    layout = p.get_tile_layout()
    before = layout.get_num_dims()
    layout.add_dim(m.TTDim(-1, 4))
    assert p.get_tile_layout().get_num_dims() == before
    p.set_not_secure()
    assert p.get_he_config_requirement().security_level == 0
    assert p.get_context_name() == ""
    p.set_not_secure_mockup()
    assert p.get_context_name() == "Mockup_Mockup"
