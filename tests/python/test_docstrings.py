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


def _signatures(doc):
    """The parameter lists of the docstring's signature lines: pybind11's ("name: type",
    one per overload) and hand-written ones (names only)."""
    found = []
    for line in (doc or "").splitlines():
        line = line.strip()
        if _SIGNATURE.match(line):
            inner = line[line.index("(") + 1:line.rindex(")")]
            params, depth, cur = [], 0, ""
            for ch in inner + ",":
                depth += ch in "[(" and 1 or ch in "])" and -1 or 0
                if ch == "," and depth == 0:
                    params.append(cur.strip())
                    cur = ""
                else:
                    cur += ch
            found.append([p for p in params if p])
    return found


def _text(doc):
    return " ".join(line for line in (doc or "").splitlines()
                    if line.strip() and not _SIGNATURE.match(line.strip()))


# It speaks of "the callable" it is given.
_PARAMETERS_IN_PROSE = {"set_progress_callback"}


def parameters_not_named():
    """Each documented function or method whose docstring leaves one of its parameters
    unnamed. pybind11 calls a positional-only parameter arg0, arg1, ...: a hand-written
    signature line gives those their names."""
    missing = []
    for name in sorted(dir(m)):
        if name.startswith("_"):
            continue
        obj = getattr(m, name)
        members = [(f"{name}.{k}", v) for k, v in vars(obj).items()
                   if (not k.startswith("_") or k == "__init__") and callable(v)
                   and not (_is_enum(obj) and k in _ENUM_MACHINERY)] \
            if inspect.isclass(obj) else [(name, obj)] if callable(obj) else []
        for qual, fn in members:
            if qual in _BARE_CONSTRUCTORS or qual in _PARAMETERS_IN_PROSE:
                continue
            doc = getattr(fn, "__doc__", None)
            sigs = _signatures(doc)
            handwritten = any(":" not in p for sig in sigs for p in sig if p != "self")
            words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", _text(doc)))
            for sig in sigs:
                for p in sig:
                    param = p.split(":")[0].split("=")[0].strip().lstrip("*")
                    if param in ("self", "args", "kwargs", "") or ":" not in p:
                        continue
                    if re.fullmatch(r"arg\d+", param) and handwritten:
                        continue
                    if param not in words:
                        missing.append(f"{qual}({param})")
    return sorted(set(missing))


def test_every_parameter_is_named_in_its_docstring():
    assert parameters_not_named() == []


_SAYS_WHAT_IT_RETURNS = re.compile(r":rtype:|:returns?:|\b[Rr]eturns?\b|\bgives\b|\bGets?\b")


def results_not_described():
    """Each function or method that returns something (an overload whose signature ends in
    another type than None) and whose docstring does not say what."""
    missing = []
    for name in sorted(dir(m)):
        if name.startswith("_"):
            continue
        obj = getattr(m, name)
        members = [(f"{name}.{k}", getattr(obj, k)) for k, v in vars(obj).items()
                   if not k.startswith("_") and callable(v)] \
            if inspect.isclass(obj) else [(name, obj)] if callable(obj) else []
        for qual, fn in members:
            doc = getattr(fn, "__doc__", None) or ""
            returns = [line for line in doc.splitlines() if _SIGNATURE.match(line.strip())
                       and " -> " in line and not line.rstrip().endswith("-> None")]
            if returns and not _SAYS_WHAT_IT_RETURNS.search(_text(doc)):
                missing.append(qual)
    return missing


def test_every_result_is_described_in_its_docstring():
    assert results_not_described() == []


def test_a_parameter_left_out_of_the_docstring_is_found():
    doc = ("f(self: X, a: int, b: float = 1.0) -> None\n\nDoes f.\n\n:param a: the first.\n")
    sigs = _signatures(doc)
    assert sigs == [["self: X", "a: int", "b: float = 1.0"]]
    assert "b" not in set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", _text(doc)))
    assert _signatures("g(self, sav, name)\n") == [["self", "sav", "name"]]
    assert _signatures("h(x: Dict[str, int], y: int) -> int\n") == [["x: Dict[str, int]", "y: int"]]
    assert not _SAYS_WHAT_IT_RETURNS.search(_text("f(self: X) -> int\n\nThe flag.\n"))
    assert _SAYS_WHAT_IT_RETURNS.search(_text("f(self: X) -> int\n\nThe flag.\n\n:rtype: int\n"))


def test_every_public_name_has_a_docstring():
    assert _says_something(m.__doc__)
    assert undocumented_names() == []


def test_an_enumerations_name_and_value_speak_of_its_own_members():
    assert m.Verbosity.name.__doc__ == ('The member\'s name as a string: "VERBOSITY_NONE" for '
                                       'Verbosity.VERBOSITY_NONE. Raises nothing.')
    assert "SigmoidType(value)" in m.SigmoidType.value.__doc__
    assert m.Verbosity.VERBOSITY_LOW.name == "VERBOSITY_LOW"
    assert m.Verbosity(m.Verbosity.VERBOSITY_LOW.value) == m.Verbosity.VERBOSITY_LOW


def test_a_bare_signature_is_no_docstring():
    assert not _says_something("get_dim(self: TTShape, i: int) -> TTDim\n")
    assert not _says_something("get(*args)\nOverloaded function.\n\n1. get(self: X) -> int\n")
    assert _says_something("get_dim(self: TTShape, i: int) -> TTDim\n\nReturns a view.\n")
