import json

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

RST = m.RotationSetType
CS = m.ConjugationSupport


def test_custom_rotation_steps_round_trip_through_json(tmp_path):
    pf = m.PublicFunctions()
    pf.encrypt = False
    pf.rotate = RST.CUSTOM_ROTATIONS
    pf.conjugate = CS.TRUE
    pf.set_rotation_steps([1, -2, 4])
    path = str(tmp_path / "pf.json")
    pf.save(path)
    assert json.load(open(path))["rotationSteps"] == [1, -2, 4]

    back = m.PublicFunctions()
    back.load(path)
    assert back.encrypt is False and back.relinearize is True
    assert back.rotate == RST.CUSTOM_ROTATIONS and back.conjugate == CS.TRUE
    steps = back.get_rotation_steps()
    assert steps.dtype == np.int32 and steps.tolist() == [1, -2, 4]


def test_clear_turns_everything_off():
    pf = m.PublicFunctions()
    pf.set_rotation_steps([3])
    pf.clear()
    assert (pf.encrypt, pf.relinearize) == (False, False)
    assert pf.rotate == RST.NO_ROTATIONS and pf.conjugate == CS.FALSE
    steps = pf.get_rotation_steps()
    assert steps.dtype == np.int32 and steps.size == 0


@pytest.mark.parametrize("given, stored", [
    (np.array([5, -6], dtype=np.int32), [5, -6]),
    ([[1, 2], [3, 4]], [1, 2, 3, 4]),                 # taken flat, row-major
    (np.array([[1, 2], [3, 4]], order="F"), [1, 2, 3, 4]),
    (np.array([1.0, -2.0]), [1, -2]),                  # whole floats lose nothing
    (np.array([7], dtype=np.uint64), [7]),
    (np.int64(9), [9]),                                # zero-dimensional
    ([], []),
])
def test_set_rotation_steps_conversions(given, stored):
    pf = m.PublicFunctions()
    pf.set_rotation_steps(given)
    assert pf.get_rotation_steps().tolist() == stored


@pytest.mark.parametrize("given, exc, text", [
    ([1.7, 2.2], ValueError, r"element 0 \(1.7\) is not a whole number"),
    ([1, float("nan")], ValueError, "element 1 .* is not a whole number"),
    ([2**31], ValueError, "does not fit in a 32-bit integer"),
    (np.array([2**32], dtype=np.uint64), ValueError, "does not fit in a 32-bit integer"),
    (["a"], TypeError, "expected integers"),
])
def test_set_rotation_steps_refuses_lossy_values(given, exc, text):
    pf = m.PublicFunctions()
    pf.set_rotation_steps([8])
    with pytest.raises(exc, match=text):
        pf.set_rotation_steps(given)
    assert pf.get_rotation_steps().tolist() == [8]


def test_returned_steps_are_a_copy():
    pf = m.PublicFunctions()
    pf.set_rotation_steps([1, 2])
    pf.get_rotation_steps()[0] = 99
    assert pf.get_rotation_steps().tolist() == [1, 2]


def test_enum_values_outside_the_members_are_refused():
    pf = m.PublicFunctions()
    # Refused where the value is made, so the setter never receives it.
    for attr, cls in (("rotate", RST), ("conjugate", CS)):
        with pytest.raises(ValueError, match=f"^7 is not a valid {cls.__name__}: expected one of "):
            setattr(pf, attr, cls(7))
    assert pf.rotate == RST.DEFAULT_ROTATIONS and pf.conjugate == CS.DEFAULT


def test_enums():
    assert int(RST.CUSTOM_ROTATIONS) == 2 and RST.DEFAULT_ROTATIONS.value == 1
    assert CS(1) == CS.DEFAULT
    # Negative values are refused on the way in, or by the setter.
    with pytest.raises((TypeError, ValueError)):
        m.PublicFunctions().rotate = RST(-1)
    for name in ("NO_ROTATIONS", "FALSE", "TRUE", "DEFAULT"):
        assert not hasattr(m, name)


@pytest.mark.parametrize("attr, value", [("rotate", 2), ("conjugate", 1), ("encrypt", "yes"),
                                         ("relinearize", [True])])
def test_property_types_are_checked(attr, value):
    pf = m.PublicFunctions()
    before = pf.to_string()
    with pytest.raises(TypeError):
        setattr(pf, attr, value)
    assert pf.to_string() == before
