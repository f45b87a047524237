"""Builds the guide (the Markdown pages beside this file) and the API reference, which
autodoc reads from the docstrings of the built module: scripts/build-docs.sh."""

project = "norvanta"
extensions = ["sphinx.ext.autodoc", "myst_parser"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "requirements.txt"]
root_doc = "index"
html_theme = "alabaster"
# Long code lines wrap inside their box (_static/custom.css).
html_static_path = ["_static"]
html_css_files = ["custom.css"]
# Headings are link targets, so that a page can point to a section of another one.
myst_heading_anchors = 4
# The extension module's members in the order its bindings define them; signatures are
# pybind11's first docstring line.
autodoc_member_order = "bysource"
autodoc_docstring_signature = True
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": True}
nitpicky = False

import inspect
import os
import re

# The reference reads the live module, whose docstrings hold every overload and default;
# the type stubs beside it (which autodoc would otherwise execute in its place) hold
# neither in that form.
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"

import sphinx.ext.autodoc._dynamic._docstrings as _autodoc_docstrings

# pybind11 writes an overloaded function's docstring as "name(*args, **kwargs)",
# "Overloaded function." and then each overload as a numbered signature line followed by
# that overload's own text. Shown as it stands, the field lists of each overload sit
# indented under a numbered line, where Sphinx leaves them as raw text. Rewritten before
# autodoc reads it, each overload's signature heads the entry (as the several signatures
# of one object) and its text follows at the left margin, under a line naming the
# overload's parameters, so that its fields render as Parameters, Returns and Raises.
_OVERLOAD = re.compile(r"^(\d+)\. ([A-Za-z_][A-Za-z0-9_]*)\((.*)\)( -> .*)?$")


_MODULE_PREFIX = re.compile(r"\b_pynorvanta_cppwrappers\.")


def _parameters(params):
    """The parameters of a signature line but self, with their types and without the
    module's prefix."""
    found, depth, cur = [], 0, ""
    for ch in params + ",":
        depth += 1 if ch in "[(" else -1 if ch in "])" else 0
        if ch == "," and depth == 0:
            param = _MODULE_PREFIX.sub("", cur.strip())
            if param and param.split(":")[0].strip() != "self":
                found.append(param)
            cur = ""
        else:
            cur += ch
    return found


def split_overloads(doc):
    """The docstring with pybind11's overloads split into signatures and sections; any
    other docstring as it is."""
    lines = (doc or "").splitlines()
    if len(lines) < 2 or lines[1].strip() != "Overloaded function.":
        return doc
    name = lines[0].split("(")[0].strip()
    signatures, bodies = [], []
    for line in lines[2:]:
        found = _OVERLOAD.match(line)
        if found and found.group(2) == name:
            signatures.append(f"{name}({found.group(3)}){found.group(4) or ''}")
            bodies.append((found.group(1), _parameters(found.group(3)), []))
        elif bodies:
            bodies[-1][2].append(line)
    if not signatures:
        return doc
    out = signatures + [""]
    for number, params, body in bodies:
        out += [f"**Form {number}:** ``{name}({', '.join(params)})``", ""]
        text = inspect.cleandoc("\n".join(body))
        out += (text.splitlines() if text else []) + [""]
    return "\n".join(out)


_getdoc = _autodoc_docstrings.getdoc


_SIGNATURE_LINE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*\(.*\)( -> .*)?$")


def short_signatures(doc):
    """pybind11 names every class of the module with the module's prefix; in the
    signature lines that head a docstring, on the module's own pages, the class name alone
    says the same."""
    lines = (doc or "").splitlines()
    for i, line in enumerate(lines):
        if not _SIGNATURE_LINE.match(line):
            break
        lines[i] = _MODULE_PREFIX.sub("", line)
    return "\n".join(lines) if doc else doc


def _getdoc_with_overloads(*args, **kwargs):
    return short_signatures(split_overloads(_getdoc(*args, **kwargs)))


_autodoc_docstrings.getdoc = _getdoc_with_overloads


# A build without an optional backend (SEAL, OpenFHE) lacks that backend's classes, and
# autodoc would fail on each with an import warning. The page then names the class and
# why the build lacks it, in the module's own words, where its entry would stand.
import _pynorvanta_cppwrappers as _module

_AUTOCLASS = re.compile(r"^\.\. autoclass:: ([A-Za-z_][A-Za-z0-9_]*)[ \t]*\n(?:[ \t]+\S.*\n)*", re.M)
_RST_SPECIAL = re.compile(r"([\\`*_|])")


def absent_class_note(name):
    """The note that stands for a class the built module lacks, or None when it has it."""
    try:
        getattr(_module, name)
        return None
    except AttributeError as e:
        why = str(e).split(": ", 1)[-1] if ": " in str(e) else "this build lacks it"
    why = _RST_SPECIAL.sub(r"\\\1", why)
    return (f".. rubric:: {name}\n\n"
            f".. note:: ``{name}`` is not documented here: {why}.\n"
            f"   The reference built with that backend documents it.\n")


def notes_for_absent_classes(text):
    def replace(found):
        return absent_class_note(found.group(1)) or found.group(0)
    return _AUTOCLASS.sub(replace, text)


def _source_read(app, docname, source):
    if docname.startswith("api/"):
        source[0] = notes_for_absent_classes(source[0])


def setup(app):
    app.connect("source-read", _source_read)
