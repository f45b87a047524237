"""The guide (docs/) and the API reference build with the one command the README gives,
scripts/build-docs.sh, with no warning; the reference lists every public class and
function of the module; and every relative link of the README and the guide's pages
leads to a file and heading that exist. A build without an optional backend builds the
same reference, with a note where each class it lacks would stand."""

import ast
import inspect
import os
import re
import subprocess
import sys

import pytest

import _pynorvanta_cppwrappers as m

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = os.path.join(REPO, "docs")
MODULE_DIR = os.path.dirname(os.path.abspath(m.__file__))

if not os.path.isdir(DOCS):
    pytest.skip("the guide is not next to the tests", allow_module_level=True)

# The test command runs this file again without the optional backends, as a build with
# lattigo only builds the reference.
pytestmark = pytest.mark.backends


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The HTML that scripts/build-docs.sh writes, from the module under test: the one
    this interpreter imports, a developer build's or an installed one."""
    out = tmp_path_factory.mktemp("docs")
    env = dict(os.environ, NORVANTA_DOCS_OUT=str(out), NORVANTA_PYTHON=sys.executable)
    res = subprocess.run(["bash", os.path.join(REPO, "scripts", "build-docs.sh")], cwd=REPO,
                         env=env, capture_output=True, text=True, timeout=900)
    return res, out


def test_the_docs_build_without_a_warning(built):
    res, out = built
    # -W turns every warning into a failure; none may be printed either.
    assert res.returncode == 0, res.stdout + res.stderr
    # From the module under test, wherever it lies, with nothing compiled or installed.
    assert f"build-docs: documenting {m.__file__}" in res.stdout, res.stdout
    assert "WARNING" not in res.stderr, res.stderr
    assert (out / "index.html").exists() and (out / "api.html").exists()
    assert (out / "api" / "models.html").exists()
    script = open(os.path.join(REPO, "scripts", "build-docs.sh")).read()
    assert not re.search(r"^[^#\"]*\bbash scripts/(build|install-deps)\.sh", script, re.M)


def test_code_lines_wrap_inside_their_box(built):
    res, out = built
    assert res.returncode == 0, res.stdout + res.stderr
    assert "_static/custom.css" in (out / "index.html").read_text()
    css = (out / "_static" / "custom.css").read_text()
    assert re.search(r"div\.highlight pre \{[^}]*white-space: pre-wrap", css), css


def test_the_front_page_says_how_to_run_the_examples_after_either_install():
    text = open(os.path.join(DOCS, "index.md")).read()
    section = text[text.index("## How the examples run"):]
    section = section[:section.find("\n## ", 1) if "\n## " in section[1:] else len(section)]
    # pip's environment runs them with its python alone; a developer build with its
    # interpreter and module path.
    assert "pip install ." in section and "python example.py" in section, section
    assert 'PYTHONPATH=build/python "$(bash scripts/find-python.sh)" example.py' in section


def public_names():
    """Every public class and function of the module (lazily created backend classes
    included, as far as the build has them)."""
    return sorted(n for n in dir(m) if not n.startswith("_") and
                  (inspect.isclass(getattr(m, n)) or callable(getattr(m, n))))


def reference_pages(out):
    """{page name: HTML} of the API reference's topic pages."""
    return {p.stem: p.read_text() for p in sorted((out / "api").glob("*.html"))}


def test_the_api_reference_lists_every_public_class_and_function_once(built):
    res, out = built
    assert res.returncode == 0, res.stdout + res.stderr
    pages = reference_pages(out)
    assert {"contexts-and-tiles", "tensors", "models", "models-logistic-regression",
            "models-trees", "models-neural-networks", "statistics-and-tables", "protocols",
            "saving-and-loading", "warnings-progress-and-memory"} <= set(pages)
    # Each entry is a target named after the object (the HTML ids drop the module's
    # leading underscore).
    where = {}
    for page, html in pages.items():
        for name in re.findall(r'id="_?pynorvanta_cppwrappers\.([A-Za-z0-9_]+)"', html):
            where.setdefault(name, []).append(page)
    assert [n for n in public_names() if n not in where] == [], \
        "a public name is on no page of docs/api/: add it to the page of its topic"
    assert {n: p for n, p in where.items() if len(p) > 1} == {}
    assert where["HeModel"] == ["models"] and where["LattigoContext"] == ["contexts-and-tiles"]


def named_classes():
    """{class: page} of every class that docs/api/ names for autodoc."""
    named = {}
    for page in os.listdir(os.path.join(DOCS, "api")):
        text = open(os.path.join(DOCS, "api", page)).read()
        for name in re.findall(r"^\.\. autoclass:: (\w+)", text, re.M):
            named[name] = page.removesuffix(".rst")
    return named


def test_a_class_the_build_lacks_stands_as_a_note_on_its_page(built):
    res, out = built
    assert res.returncode == 0, res.stdout + res.stderr
    pages = reference_pages(out)
    absent = {n: p for n, p in named_classes().items() if not hasattr(m, n)}
    for name, page in absent.items():
        at = pages[page].find(f'<p class="rubric">{name}</p>')
        assert at >= 0, f"docs/api/{page} has no note for {name}, which this build lacks"
        note = pages[page][at:at + 2000]
        # The module's own words: which backend, and why the build lacks it.
        assert "is not documented here" in note and "backend" in note, note
    # The optional backends' classes are named; every other class is in every build.
    assert set(absent) <= {"SealCkksContext", "OpenFheCkksContext", "OpenFheBgvContext",
                           "OpenFheContext"}, absent


def test_the_reference_renders_every_field_and_no_address(built):
    res, out = built
    assert res.returncode == 0, res.stdout + res.stderr
    for page, html in reference_pages(out).items():
        # Raw field markers are fields the renderer did not see, such as an overload's.
        for raw in (":param ", ":type ", ":rtype:", ":return:", ":raises ",
                    "Overloaded function.", " object at 0x"):
            assert raw not in html, f"{raw!r} shows as text on docs/api/{page}"
    models = reference_pages(out)["models"]
    # An overloaded method: one signature a form, and each form's own fields.
    predict = models[models.index('id="pynorvanta_cppwrappers.HeModel.predict"'):]
    predict = predict[:predict.index('id="pynorvanta_cppwrappers.HeModel.switch_to_predict_mode"')]
    assert predict.count('descname"><span class="pre">predict</span>') == 2
    assert predict.count("<strong>Form ") == 2
    assert predict.count(">Parameters<") == 2 and predict.count(">Raises<") == 2
    # A default that is an object shows as the call that makes it.
    assert '<span class="pre">PlainModelHyperParams()</span>' in models


def heading_anchors(text):
    """The anchors of a Markdown page's headings, as GitHub and the docs build make them."""
    anchors, fence = set(), False
    for line in text.splitlines():
        if line.startswith("```"):
            fence = not fence
        elif not fence and re.match(r"#{1,6} ", line):
            title = line.lstrip("#").strip().lower()
            anchors.add(re.sub(r"\s", "-", re.sub(r"[^\w\s-]", "", title)))
    return anchors


def relative_links(text):
    """The targets of the page's Markdown links that are neither web addresses nor mail."""
    found, fence = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            fence = not fence
        elif not fence:
            found += [t for t in re.findall(r"\]\(([^)\s]+)\)", re.sub(r"`[^`]*`", "", line))
                      if not re.match(r"[a-z]+:", t)]
    return found


def broken_links(page, text):
    broken = []
    for target in relative_links(text):
        path, _, anchor = target.partition("#")
        if not path:
            if anchor not in heading_anchors(text):
                broken.append(f"{target}: no heading #{anchor} on the page")
            continue
        file = os.path.normpath(os.path.join(os.path.dirname(page), path))
        if not os.path.exists(file):
            broken.append(f"{target}: no file {os.path.relpath(file, REPO)}")
        elif anchor and file.endswith(".md") and anchor not in heading_anchors(open(file).read()):
            broken.append(f"{target}: no heading #{anchor} in {os.path.relpath(file, REPO)}")
    return broken


def test_every_relative_link_of_the_readme_and_the_guide_resolves():
    pages = [os.path.join(REPO, "README.md")] + sorted(
        os.path.join(DOCS, f) for f in os.listdir(DOCS) if f.endswith(".md"))
    broken = {os.path.relpath(p, REPO): broken_links(p, open(p).read()) for p in pages}
    assert {p: b for p, b in broken.items() if b} == {}


def test_a_broken_link_or_anchor_is_found(tmp_path):
    (tmp_path / "a.md").write_text("# Saving and loading\n\n## What changed bytes give\n")
    page = str(tmp_path / "b.md")
    text = ("See [a](a.md), [its section](a.md#what-changed-bytes-give), [here](#top), "
            "[gone](gone.md), [no section](a.md#nothing), [web](https://x.org/y), [away](#away), "
            "`[code](not-a-link.md)`.\n\n# Top\n```sh\n[x](inside-a-block.md)\n```\n")
    assert broken_links(page, text) == [f"gone.md: no file {os.path.relpath(str(tmp_path / 'gone.md'), REPO)}",
                                        f"a.md#nothing: no heading #nothing in "
                                        f"{os.path.relpath(str(tmp_path / 'a.md'), REPO)}",
                                        "#away: no heading #away on the page"]


def test_the_tree_pages_first_example_holds_the_file_xgboost_wrote():
    # The example holds the model's text so that it runs from any folder: it must stay the
    # file that xgboost wrote, and its margins xgboost's for the example's samples.
    text = open(os.path.join(DOCS, "models-trees.md")).read()
    block = text[text.index("```python\n") + len("```python\n"):]
    tree = ast.parse(block[:block.index("```")])
    # np.array(...) counts as the literal it is given.
    values = {node.targets[0].id: ast.literal_eval(
        node.value.args[0] if isinstance(node.value, ast.Call) else node.value)
        for node in tree.body if isinstance(node, ast.Assign) and
        isinstance(node.targets[0], ast.Name) and node.targets[0].id in ("MODEL", "x", "xgboost_margins")}
    data = os.path.join(REPO, "examples", "data", "models")
    assert values["MODEL"] == open(os.path.join(data, "xgboost_stumps.json")).read()
    inputs = [[float(v) for v in row.split(",")]
              for row in open(os.path.join(data, "xgboost_stumps_inputs.csv")).read().split()]
    assert values["x"] == inputs
    margins = [float(v) for v in open(os.path.join(data, "xgboost_stumps_margins.csv")).read().split(",")]
    assert max(abs(a - b) for a, b in zip(values["xgboost_margins"], margins)) < 1e-8
    assert len(values["xgboost_margins"]) == len(margins)


def test_the_saving_page_of_the_reference_links_every_loader(built):
    res, out = built
    assert res.returncode == 0, res.stdout + res.stderr
    html = reference_pages(out)["saving-and-loading"]
    loaders = [n for n in public_names() if n.startswith("load_")]
    assert len(loaders) >= 16
    assert [n for n in loaders if not re.search(
        rf'href="[a-z-]*\.html#_?pynorvanta_cppwrappers\.{n}"', html)] == []
