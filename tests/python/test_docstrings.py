"""Every public class, method, property and function of the module says what it does.

pybind11 writes a signature line for every function; a docstring made only of such lines
(or of the "Overloaded function." header) says nothing, so it counts as missing. The
members pybind11 adds to every enumeration itself (`__init__`, `name`, `value`) are left
out: they are the same for every enumeration.
"""

import inspect
import re

import _pynorvanta_cppwrappers as m

_SIGNATURE = re.compile(r"^(\d+\.\s*)?[A-Za-z_][A-Za-z0-9_]*\(.*\)( -> .*)?$")
_ENUM_MACHINERY = {"__init__", "name", "value"}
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
    assert undocumented_names() == []


def test_a_bare_signature_is_no_docstring():
    assert not _says_something("get_dim(self: TTShape, i: int) -> TTDim\n")
    assert not _says_something("get(*args)\nOverloaded function.\n\n1. get(self: X) -> int\n")
    assert _says_something("get_dim(self: TTShape, i: int) -> TTDim\n\nReturns a view.\n")
