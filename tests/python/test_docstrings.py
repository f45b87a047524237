"""Every public class, method, property and function of the module says what it does.

pybind11 writes a signature line for every function; a docstring made only of such lines
(or of the "Overloaded function." header) says nothing, so it counts as missing. The
constructor pybind11 adds to every enumeration is left out: it is the same for every
enumeration.
"""

import inspect
import re

import _pynorvanta_cppwrappers as m

_SIGNATURE = re.compile(r"^(\d+\.\s*)?[A-Za-z_][A-Za-z0-9_]*\(.*\)( -> .*)?$")
_ENUM_MACHINERY = {"__init__"}
# The plain models' constructors take nothing and do nothing worth a sentence: their
# signature is all they show.
_BARE_CONSTRUCTORS = {"AmlPlain.__init__", "ArimaPlain.__init__", "KMeansPlain.__init__",
                      "XGBoostPlain.__init__"}


def _says_something(doc):
    for line in (doc or "").splitlines():
        line = line.strip()
        if line and line != "Overloaded function." and not _SIGNATURE.match(line):
            return True
    return False


def _is_enum(cls):
    return hasattr(cls, "__members__")


def undocumented_names():
    missing = []
    for name in sorted(dir(m)):
        if name.startswith("_"):
            continue
        obj = getattr(m, name)
        if inspect.isclass(obj):
            if not _says_something(obj.__doc__):
                missing.append(name)
            for member, value in vars(obj).items():
                if member.startswith("_") and member != "__init__":
                    continue
                if _is_enum(obj) and member in _ENUM_MACHINERY:
                    continue
                if isinstance(value, property) or callable(value) or hasattr(value, "__func__"):
                    if not _says_something(getattr(value, "__doc__", None)) and \
                            f"{name}.{member}" not in _BARE_CONSTRUCTORS:
                        missing.append(f"{name}.{member}")
        elif callable(obj) and not _says_something(obj.__doc__):
            missing.append(name)
    return missing


def test_every_public_name_has_a_docstring():
    assert _says_something(m.__doc__)
    assert undocumented_names() == []


def test_an_enumerations_name_and_value_speak_of_its_own_members():
    assert m.Verbosity.name.__doc__ == ('The member\'s name as a string: "VERBOSITY_NONE" for '
                                       'Verbosity.VERBOSITY_NONE.')
    assert "SigmoidType(value)" in m.SigmoidType.value.__doc__
    assert m.Verbosity.VERBOSITY_LOW.name == "VERBOSITY_LOW"
    assert m.Verbosity(m.Verbosity.VERBOSITY_LOW.value) == m.Verbosity.VERBOSITY_LOW


def test_a_bare_signature_is_no_docstring():
    assert not _says_something("get_dim(self: TTShape, i: int) -> TTDim\n")
    assert not _says_something("get(*args)\nOverloaded function.\n\n1. get(self: X) -> int\n")
    assert _says_something("get_dim(self: TTShape, i: int) -> TTDim\n\nReturns a view.\n")
