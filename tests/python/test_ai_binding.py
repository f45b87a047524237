"""The AI classes as the import leaves them: bases, class objects without a
constructor, the training-set metadata and enumerations kept out of the module."""
import gc
import sys

import pytest

import _pynorvanta_cppwrappers as m


def test_class_hierarchy():
    assert issubclass(m.PlainModel, m.Printable)
    assert issubclass(m.HeModel, m.Saveable)
    assert issubclass(m.TrainingSetMetadata, m.Saveable)
    assert issubclass(m.HeProfile, m.Printable) and not issubclass(m.HeProfile, m.SaveableBasic)
    for cls in (m.HeRunRequirements, m.FitHyperParams, m.PlainModelHyperParams):
        assert not issubclass(cls, (m.Printable, m.JsonBasedParameters))


@pytest.mark.parametrize("cls", ["PlainModel", "HeModel", "FitHyperParams"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        getattr(m, cls)()


def test_the_class_objects_carry_the_docstrings_set_after_them():
    assert "A plaintext representation of an ML model." in m.PlainModel.__doc__
    assert "encoded and possibly encrypted under HE" in m.HeModel.__doc__


def test_training_set_metadata_is_a_saveable_that_keeps_its_context(he):
    refs = sys.getrefcount(he)
    t = m.TrainingSetMetadata(he)
    assert sys.getrefcount(he) == refs + 1
    assert t.get_class_name() == "TrainingSetMetadata"
    saved = t.save_to_buffer()
    del he
    gc.collect()
    assert t.save_to_buffer() == saved  # reads the context's id
    with pytest.raises(TypeError):
        m.TrainingSetMetadata(None)


@pytest.mark.parametrize("name", ["SERVER_SIDE_CPU_PER_SAMPLE", "SIGMOID_POLY_9", "DEFAULT",
                                  "LR_UNIFORM_DISTRIBUTION"])
def test_enumeration_values_are_not_exported(name):
    assert not hasattr(m, name)
