"""Builds the guide (the Markdown pages beside this file) and the API reference, which
autodoc reads from the docstrings of the built module: scripts/build-docs.sh."""

project = "norvanta"
extensions = ["sphinx.ext.autodoc", "myst_parser"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "requirements.txt"]
root_doc = "index"
html_theme = "alabaster"
# Headings are link targets, so that a page can point to a section of another one.
myst_heading_anchors = 4
# The extension module's members in the order its bindings define them; signatures are
# pybind11's first docstring line.
autodoc_member_order = "bysource"
autodoc_docstring_signature = True
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": True}
nitpicky = False

import re

# pybind11 writes each overload of a function as a numbered signature line inside the
# docstring; shown as literal text, each reads as the heading of the lines below it.
_OVERLOAD = re.compile(r"^(\d+)\. ([A-Za-z_][A-Za-z0-9_]*\(.*\)(?: -> .*)?)$")


def _overload_headings(app, what, name, obj, options, lines):
    out = []
    for line in lines:
        found = _OVERLOAD.match(line)
        if found:
            if out and out[-1].strip():
                out.append("")
            out += [f"**Overload {found.group(1)}:** ``{found.group(2)}``", ""]
        else:
            out.append(line)
    lines[:] = out


def setup(app):
    app.connect("autodoc-process-docstring", _overload_headings)
