"""Logistic regression from Python: its enumerations."""
import pickle

import _pynorvanta_cppwrappers as m

A = m.LRActivation
D = m.LRDistribution


def test_activation_enumeration():
    assert A.DEFAULT == A.SIGMOID_POLY_9 and int(A.DEFAULT) == 2
    assert A.DEFAULT.name == "SIGMOID_POLY_9" and "SIGMOID_POLY_9" in repr(A.DEFAULT)
    assert len(A.__members__) == 6
    assert [int(A.__members__[n]) for n in ("SIGMOID_POLY_3", "SIGMOID_POLY_7", "SIGN", "NONE")] \
        == [0, 1, 3, 4]
    assert int(A(9)) == 9  # constructs; the entry points that take it refuse it
    assert pickle.loads(pickle.dumps(A.SIGN)) == A.SIGN


def test_distribution_enumeration():
    assert D(0) == D.LR_UNKNOWN_DISTRIBUTION
    assert int(D.LR_NORMAL_DISTRIBUTION) == 2 and int(D.LR_UNIFORM_DISTRIBUTION) == 1
    assert list(D.__members__) == ["LR_NORMAL_DISTRIBUTION", "LR_UNIFORM_DISTRIBUTION",
                                   "LR_UNKNOWN_DISTRIBUTION"]
