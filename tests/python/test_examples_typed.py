"""The module's stubs pass mypy --strict, and every function in them states its return type
and its parameters' types, so that a user's type checker reads them without errors of their
own. The examples type-check under mypy --strict against them: a user who annotates code
written on their model meets no error that the examples hide, such as passing compile's
result on without the None it answers when nothing fits. So do the Python blocks of the
README and the guide."""
import ast
import importlib.util
import re
import shutil
import os
import subprocess
import sys

import pytest

import _pynorvanta_cppwrappers as m

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STUB = os.path.join(os.path.dirname(m.__file__), "_pynorvanta_cppwrappers.pyi")


def _needs_mypy():
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed for this Python (scripts/install-deps.sh installs "
                    "the pinned release)")


def _untyped(tree):
    """The functions of a stub with no return type, or with a parameter (other than
    self and cls) or return typed as `...`, the generator's mark of a type it could not
    name."""
    found = []
    for node in ast.walk(tree):
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        args = node.args.posonlyargs + node.args.args + node.args.kwonlyargs
        params = [a for i, a in enumerate(args) if not (i == 0 and a.arg in ("self", "cls"))]
        annotations = [node.returns] + [a.annotation for a in params]
        if node.returns is None or any(
                a is None or isinstance(a, ast.Constant) and a.value is Ellipsis
                for a in annotations):
            found.append(f"{node.name} (line {node.lineno})")
    return found


@pytest.mark.parametrize("stub, untyped", [
    ("def f(self, x: int) -> int: ...", []),
    ("def f(x: ...) -> int: ...", ["f (line 1)"]),
    ("def f(x: int) -> ...: ...", ["f (line 1)"]),
    ("def f(x: int): ...", ["f (line 1)"]),
    ("def f(x) -> int: ...", ["f (line 1)"]),
    ("class C:\n    def f(self, *, y: str) -> None: ...", []),
])
def test_untyped_names_the_functions_a_type_checker_reads_as_unknown(stub, untyped):
    assert _untyped(ast.parse(stub)) == untyped


def test_the_stubs_pass_mypy_strict_and_every_function_is_typed(tmp_path):
    _needs_mypy()
    if not os.path.exists(STUB):
        pytest.skip(f"no type stubs beside {m.__file__}")
    assert _untyped(ast.parse(open(STUB).read())) == []
    # Checked in a folder of its own: an installed module's stubs lie in site-packages,
    # which mypy refuses to check in place.
    shutil.copy(STUB, tmp_path / "_pynorvanta_cppwrappers.pyi")
    # Beside them, a user's mistakes that only typed signatures catch: a loader's result
    # taken for another type, and a vector built from what it cannot hold.
    # What the stubs type by family pass: a trained model decrypts to its family's plain
    # class, a plain model makes its family's HE model, a loader given the class returns
    # it, a path is a file name; a callback of the wrong arity does not.
    (tmp_path / "mistakes.py").write_text(
        "import _pynorvanta_cppwrappers as nv\n"
        "def f(he: nv.HeContext, buf: bytes) -> None:\n"
        "    tile: nv.PTile = nv.load_ctile(he, buf)\n"
        "    tiles = nv.CTileVector([1.0])\n"
        "    nv.set_progress_callback(lambda done, total: None)\n"
        "    nv.set_progress_callback(lambda report: print(report.done))\n"
        "    nv.set_progress_callback(None)\n"
        "    lr: nv.LogisticRegression = nv.LogisticRegressionPlain().get_empty_he_model(he)\n"
        "    trained: nv.LogisticRegressionPlain = lr.decrypt_decode()\n"
        "    print(trained.get_weights())\n"
        "    loaded: nv.LogisticRegression = nv.load_he_model(he, buf, nv.LogisticRegression)\n"
        "    net: nv.NeuralNet = nv.load_he_model_from_file(he, 'net.bin', nv.NeuralNet)\n"
        "    he.save_to_file(pathlib.Path('he.bin'))\n"
        "import pathlib\n")
    res = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         "_pynorvanta_cppwrappers.pyi", "mistakes.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)
    errors = [line for line in res.stdout.splitlines() if ": error:" in line]
    assert sorted({tuple(e.split(":")[:2]) for e in errors}) == [
        ("mistakes.py", "3"), ("mistakes.py", "4"), ("mistakes.py", "5")], res.stdout + res.stderr


def test_the_examples_pass_mypy_strict_against_the_stubs(tmp_path):
    _needs_mypy()
    if not os.path.isdir(os.path.join(REPO, "examples")):
        pytest.skip("the module is tested away from its sources")
    stubs = os.path.dirname(m.__file__)
    if not os.path.isdir(os.path.join(stubs, "_pynorvanta_cppwrappers-stubs")):
        pytest.skip(f"no type stubs beside {m.__file__}")
    # Only the examples' own errors count here: the stubs' own are the test above's. The
    # script under examples/data writes the fixtures with the peer libraries, which only
    # the fixture environments hold.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n[mypy-_pynorvanta_cppwrappers]\nignore_errors = True\n")
    res = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", str(config),
         "--cache-dir", str(tmp_path / "cache"), "--exclude", "examples/data/", "examples"],
        # An installed module's stub package is found in site-packages, which mypy refuses
        # to be named in its path.
        cwd=REPO, env=dict(os.environ, **({} if "site-packages" in stubs else {"MYPYPATH": stubs})),
        capture_output=True, text=True,
        timeout=600)
    assert res.returncode == 0, res.stdout + res.stderr


def test_the_guides_python_blocks_pass_mypy_strict_against_the_stubs(tmp_path):
    """Each Python block of the README and the guide, as a module of its own: a reader who
    copies one into annotated code meets no error of its making."""
    _needs_mypy()
    from test_readme import PAGES, python_blocks
    if not PAGES:
        pytest.skip("the guide is not next to the tests")
    stubs = os.path.dirname(m.__file__)
    if not os.path.isdir(os.path.join(stubs, "_pynorvanta_cppwrappers-stubs")):
        pytest.skip(f"no type stubs beside {m.__file__}")
    names = []
    for page, text in PAGES:
        for i, (_, code) in enumerate(python_blocks(text)):
            name = re.sub(r"[^a-z0-9]+", "_", f"{page}_{i}".lower())
            (tmp_path / f"{name}.py").write_text(code)
            names.append(f"{name}.py")
    assert len(names) >= 20, names
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n[mypy-_pynorvanta_cppwrappers]\nignore_errors = True\n")
    res = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", str(config),
         "--cache-dir", str(tmp_path / "cache"), *names],
        cwd=tmp_path, env=dict(os.environ, **({} if "site-packages" in stubs else {"MYPYPATH": stubs})),
        capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stdout + res.stderr
