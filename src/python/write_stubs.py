"""Writes the type stubs of the module just built: _pynorvanta_cppwrappers.pyi beside it,
which editors read, and the stub package _pynorvanta_cppwrappers-stubs (its __init__.pyi
and py.typed), which type checkers find in an environment's site-packages, where a module
of one file cannot carry py.typed itself. Run by the build after linking the module:

    python write_stubs.py OUTPUT_DIR

where the module was just linked; the module is imported from there, and the rest of the
environment (PYTHONPATH among it, through which a build environment may reach
pybind11-stubgen) is kept as it is given. A public class or function left out of the
stubs fails the step, so that stubs never silently go stale.

The stubs pass `mypy --strict`, so that a user's type checker reads them without an
error of their own and every function states what it returns. pybind11 writes a few
signatures that a type checker refuses, which the parser below mends as it reads them:
- a class bound after the function that names it shows as its C++ name
  (norvanta::CTile): it is named as the Python class, and a C++ type with no Python
  class as typing.Any;
- a JSON value (nlohmann::json, "json") is typing.Any: a dict, list, str, number, bool
  or None;
- a bare dict, list or collection ABC gets typing.Any for its element types, and
  numpy.ndarray[dtype] becomes numpy.typing.NDArray[dtype];
- a parameter whose default is None admits None;
- __eq__ and __ne__ take any object (pybind11 answers NotImplemented for another
  type);
- a vector class's items (what its constructor, extend and iterator take and give) are
  of the type its append takes;
- among overloads, those taking a numpy array come first: an array also passes as
  SupportsFloat and SupportsIndex, and pybind11 gives it to the array overload.
A method that deliberately hides its base's signature is marked for the type checker,
and a loader given the class it loads (load_he_model's model_type) returns that class."""

import inspect
import logging
import os
import re
import shutil
import sys
import tempfile

from pybind11_stubgen import CLIArgs, Printer, Writer, arg_parser, run, stub_parser_from_args
from pybind11_stubgen.parser.interface import IParser
from pybind11_stubgen.structs import QualifiedName, ResolvedType, Value

MODULE = "_pynorvanta_cppwrappers"
# pybind11 prints these enumerations' members in default values by their names alone.
ENUMS_IN_DEFAULTS = ["ActionType", "Verbosity", "EvalType"]
# C++ names whose Python class is named otherwise.
PYTHON_NAMES = {"LRActivationType": "LRActivation"}
# Methods that hide the signature of the base class's method of that name on purpose.
HIDING_OVERRIDES = {"HeProfile": ["to_string"]}

CPP_NAME = re.compile(r"\bnorvanta::(?:\w+::)*(\w+)")


def _type(name, parameters=None):
    return ResolvedType(name=QualifiedName.from_str(name), parameters=parameters)


ANY = _type("typing.Any")
# How many type arguments a bare generic needs.
GENERIC_ARITY = {("dict",): 2, ("list",): 1, ("set",): 1, ("tuple",): None,
                 ("collections", "abc", "Iterable"): 1, ("collections", "abc", "Iterator"): 1,
                 ("collections", "abc", "Sequence"): 1, ("collections", "abc", "Mapping"): 2,
                 ("collections", "abc", "Callable"): None, ("typing", "Callable"): None}


def _is_array(annotation):
    """Whether the annotation is a numpy array type (not ArrayLike, which takes scalars)."""
    return isinstance(annotation, ResolvedType) and str(annotation.name) in (
        "numpy.ndarray", "numpy.typing.NDArray")


def _admits_none(annotation):
    if not isinstance(annotation, ResolvedType):
        return False
    if tuple(annotation.name) in (("None",), ("typing", "Any"), ("typing", "Optional")):
        return True
    return tuple(annotation.name) == ("typing", "Union") and any(
        _admits_none(p) for p in annotation.parameters or [])


class TypeCheckableSignatures(IParser):
    """Mends what pybind11 writes and a type checker refuses (see the module's text)."""

    module = None

    def parse_annotation_str(self, annotation_str):
        if annotation_str.strip() == "json":
            return ANY
        annotation_str = CPP_NAME.sub(self._python_name, annotation_str)
        result = super().parse_annotation_str(annotation_str)
        if not isinstance(result, ResolvedType):
            return result
        name = tuple(result.name)
        if name == ("numpy", "ndarray") and result.parameters and len(result.parameters) == 1:
            return _type("numpy.typing.NDArray", result.parameters)
        if result.parameters is None and GENERIC_ARITY.get(name):
            result.parameters = [ANY] * GENERIC_ARITY[name]
        return result

    def _python_name(self, match):
        name = PYTHON_NAMES.get(match.group(1), match.group(1))
        return f"{MODULE}.{name}" if hasattr(self.module, name) else "typing.Any"

    def handle_function(self, path, func):
        result = super().handle_function(path, func)
        for function in result:
            for arg in function.args:
                if (isinstance(arg.default, Value) and arg.default.repr == "None"
                        and arg.annotation is not None and not _admits_none(arg.annotation)):
                    arg.annotation = _type("typing.Optional", [arg.annotation])
        return result

    def handle_class(self, path, class_):
        result = super().handle_class(path, class_)
        if result is None:
            return result
        appends = [m.function for m in result.methods if m.function.name == "append"
                   and len(m.function.args) == 2 and m.function.args[1].annotation]
        if len(appends) != 1:
            return result
        item = appends[0].args[1].annotation
        for m in result.methods:
            if m.function.name in ("__init__", "extend", "__iter__"):
                for annotation in [a.annotation for a in m.function.args] + [m.function.returns]:
                    if (isinstance(annotation, ResolvedType)
                            and str(annotation.name) in ("collections.abc.Iterable",
                                                         "collections.abc.Iterator")
                            and [str(p) for p in annotation.parameters or []] == ["typing.Any"]):
                        annotation.parameters = [item]
        return result

    def handle_method(self, path, method):
        result = super().handle_method(path, method)
        if path[-1] in ("__eq__", "__ne__") and result and all(
                len(m.function.args) == 2 for m in result):
            # One form that takes any object, in place of the overloads by type.
            result[0].function.args[1].annotation = _type("object")
            result[0].function.returns = _type("bool")
            result[0].function.decorators = [d for d in result[0].function.decorators
                                              if "overload" not in d]
            return result[:1]
        return sorted(result, key=lambda m: not any(_is_array(a.annotation)
                                                     for a in m.function.args))


def _generate(out_dir):
    """Runs pybind11-stubgen as its command line does, with the parser above."""
    argv = [MODULE, "-o", out_dir, "--ignore-all-errors"]
    for enum in ENUMS_IN_DEFAULTS:
        argv += ["--enum-class-locations", f"{enum}:{MODULE}"]
    args = arg_parser().parse_args(argv, namespace=CLIArgs())
    base = type(stub_parser_from_args(args))

    class Parser(TypeCheckableSignatures, base):
        pass

    parser = Parser()
    parser.module = __import__(MODULE)
    parser.set_pybind11_enum_locations(dict(args.enum_class_locations))
    run(parser, Printer(invalid_expr_as_ellipses=True, print_value_comments=False),
        args.module_names, args.output_dir, root_suffix=args.root_suffix, dry_run=False,
        writer=Writer(stub_ext="pyi"))


def _mark_hiding_overrides(stub):
    """Marks the methods that hide their base's signature, and pybind11's unhashable
    classes' __hash__ = None, for the type checker: both are what the module does."""
    for cls, methods in HIDING_OVERRIDES.items():
        start = stub.index(f"\nclass {cls}(")
        end = stub.find("\nclass ", start + 1)
        end = len(stub) if end < 0 else end
        body = stub[start:end]
        for method in methods:
            body, count = re.subn(rf"(\n    def {method}\(self[^\n]*:)\n",
                                  r"\1  # type: ignore[override]\n", body)
            if not count:
                sys.exit(f"write_stubs: {cls}.{method} is not in the stubs")
        stub = stub[:start] + body + stub[end:]
    return stub.replace("__hash__: typing.ClassVar[None] = None\n",
                        "__hash__: typing.ClassVar[None] = None  # type: ignore[assignment]\n")


# The loaders whose result is of the class the call names (model_type): the stubs say
# so with a type variable bound to the family's base, which pybind11 cannot write.
TYPED_BY_CLASS = {"load_he_model": "HeModel", "load_he_model_from_file": "HeModel"}


def _type_by_class(stub):
    """The forms of TYPED_BY_CLASS's loaders that take model_type, typed as returning an
    object of that type."""
    variables = {}
    for function, base in TYPED_BY_CLASS.items():
        var = f"_{base}T"
        variables[var] = base
        stub, count = re.subn(
            rf"(\ndef {function}\([^\n]*model_type: )type(\) -> )[^:\n]+:",
            rf"\1type[{var}]\2{var}:", stub)
        if count != 1:
            sys.exit(f"write_stubs: {function} has no form taking model_type in the stubs")
    first_class = stub.index("\nclass ")
    declared = "".join(f'{var} = typing.TypeVar("{var}", bound="{base}")\n'
                       for var, base in variables.items())
    return stub[:first_class + 1] + declared + stub[first_class + 1:]


def main(out):
    logging.disable(logging.WARNING)
    sys.path.insert(0, os.path.abspath(out))
    with tempfile.TemporaryDirectory() as tmp:
        _generate(tmp)
        stub = _type_by_class(
            _mark_hiding_overrides(open(os.path.join(tmp, MODULE + ".pyi")).read()))
    module = __import__(MODULE)
    missing = [n for n in dir(module) if not n.startswith("_")
               and (inspect.isclass(getattr(module, n)) or callable(getattr(module, n)))
               and not any(f"{kind} {n}" in stub for kind in ("class", "def"))]
    if missing:
        sys.exit(f"write_stubs: the stubs leave out {', '.join(missing)}")
    with open(os.path.join(out, MODULE + ".pyi"), "w") as f:
        f.write(stub)
    package = os.path.join(out, MODULE + "-stubs")
    shutil.rmtree(package, ignore_errors=True)
    os.makedirs(package)
    with open(os.path.join(package, "__init__.pyi"), "w") as f:
        f.write(stub)
    open(os.path.join(package, "py.typed"), "w").close()


if __name__ == "__main__":
    main(sys.argv[1])
