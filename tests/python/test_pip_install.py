"""`pip install` as a user runs it, by either route into a fresh virtual environment:
- the developer build tree installed through its own install rules, compiling nothing
  (NORVANTA_PREBUILT_DIR), which the test command takes;
- the README's pip route as written from the root of the repository: pip's build
  isolation fetching the pinned build requirements and the whole CMake build of the
  module, into a fresh build folder beside build/ (so that the compiler cache, whose base
  directory is the source tree, serves it the developer build's objects). It compiles
  the bindings afresh, so it runs in the long run and in scripts/check-install.sh.
Each install is then read as a user meets it: the module imports and the examples run
from another directory with no PYTHONPATH and no NORVANTA_RESOURCES_DIR, it finds its
libraries, reader program and resources in _norvanta/ beside itself, and a sample of
the suite runs against it: the files that read what differs in an installed module (its
layout, its stub package, the libraries, reader program and resources). Both routes run
the same install rules; the compiling route's wheel is checked to lay out the files the
build tree's install lays out."""
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
from typing import NamedTuple

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(REPO, "README.md")
TESTS = os.path.join(REPO, "tests", "python")

# The suite's files that read what an installed module changes: the stub package found in
# site-packages and a pip user's advice (test_module, test_examples_typed), the lattigo
# interface library (test_lattigo), the HDF5 reader program (test_nn_makers), the
# resources the profile optimiser reads (test_he_model) from _norvanta/, and the guide and
# reference built from the installed module (test_docs). The rest of the suite reads the
# same compiled code, which the test command's own run covers.
SUITE_SAMPLE = ["test_module.py", "test_examples_typed.py", "test_lattigo.py",
                "test_nn_makers.py", "test_he_model.py", "test_docs.py"]

MODULE = "_pynorvanta_cppwrappers"


class Install(NamedTuple):
    route: str
    python: str  # the environment's interpreter
    root: str  # a folder of the test's own, holding the environment
    output: str  # what the route printed, its first example's output among it


def _clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("NORVANTA_") and k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env.update(extra)
    return env


def _run(cmd, cwd, env, timeout):
    res = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    assert res.returncode == 0, f"{' '.join(cmd)}:\n{res.stdout[-4000:]}\n{res.stderr[-4000:]}"
    return res


def readme_pip_block(text):
    """The shell block of the README's section "With pip": the route a user copies."""
    section = text[text.index("### With pip"):]
    found = re.search(r"^```sh\n(.*?)^```", section, re.M | re.S)
    assert found, "the README's pip section has no shell block"
    return found.group(1)


def _build_requirements_unreachable(where):
    """Why pip, as configured here, cannot fetch a build requirement of pyproject.toml, or
    None."""
    res = subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps",
                          "-d", str(where), "pybind11-stubgen==3.0.0"],
                         env=_clean_env(), capture_output=True, text=True, timeout=300)
    return None if res.returncode == 0 else res.stderr.strip()[-500:]


def _build_tree():
    """The repository's build tree when this session's module comes from it, else None."""
    tree = os.path.join(REPO, "build")
    try:
        import _pynorvanta_cppwrappers as module
    except ImportError:
        return None
    if (os.path.dirname(os.path.realpath(module.__file__)) != os.path.realpath(os.path.join(tree, "python"))
            or not os.path.exists(os.path.join(tree, "cmake_install.cmake"))):
        return None
    return tree


def _compilers_of(tree):
    """The environment that names the compilers and the compiler cache program as the
    developer build in tree was configured with: pip would otherwise take the compiler
    Python recommends, the same one under another name, which the cache keys apart."""
    cache = os.path.join(tree, "CMakeCache.txt") if tree else ""
    if not os.path.exists(cache):
        return {}
    text = open(cache).read()
    found = {k: re.search(rf"^{k}:\w+=(.+)$", text, re.M)
             for k in ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER", "CCACHE_PROGRAM")}
    env = {var: found[k].group(1) for var, k in (("CC", "CMAKE_C_COMPILER"), ("CXX", "CMAKE_CXX_COMPILER"))
           if found[k]}
    if found["CCACHE_PROGRAM"] and os.path.exists(found["CCACHE_PROGRAM"].group(1)):
        env["CMAKE_ARGS"] = f"-DCCACHE_PROGRAM={found['CCACHE_PROGRAM'].group(1)}"
    return env


def _needs_cmake_and_ninja():
    if shutil.which("cmake") is None or shutil.which("ninja") is None:
        pytest.skip("pip install needs cmake and ninja on the path (scripts/install-deps.sh)")


@pytest.fixture(scope="module")
def build_tree_installed(tmp_path_factory):
    """The README's route for a developer build tree, into a fresh virtual environment:
    pip installs what build/ made through its own install rules, compiling nothing again;
    then the first example runs from another directory."""
    tree = _build_tree()
    if tree is None:
        pytest.skip("this session's module does not come from the repository's build/")
    _needs_cmake_and_ninja()
    root = tmp_path_factory.mktemp("build-tree-install")
    venv = root / "venv"
    # The interpreter's own packages stay visible: the build requirements that
    # scripts/install-deps.sh installed build without isolation, with no download.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    start = time.monotonic()
    _run([python, "-m", "pip", "install", "--no-build-isolation", "-q",
          f"--config-settings=cmake.define.NORVANTA_PREBUILT_DIR={tree}",
          f"--config-settings=build-dir={root / 'build'}", REPO],
         cwd=str(root), env=_clean_env(), timeout=900)
    print(f"the build tree's install took {time.monotonic() - start:.0f} s")
    elsewhere = root / "elsewhere"
    elsewhere.mkdir()
    res = _run([python, os.path.join(REPO, "examples", "hello_norvanta.py")], cwd=str(elsewhere),
               env=_clean_env(), timeout=900)
    return Install("build tree", python, str(root), res.stdout)


@pytest.fixture(scope="module")
def pip_route_installed(tmp_path_factory):
    """The README's pip route run as written from the repository's root into a fresh
    virtual environment."""
    _needs_cmake_and_ninja()
    if not os.path.exists(README):
        pytest.skip("the README is not next to the tests")
    root = tmp_path_factory.mktemp("pip-install")
    unreachable = _build_requirements_unreachable(root / "probe")
    if unreachable:
        pytest.skip("pip cannot fetch the build requirements, which its build isolation "
                    f"installs: {unreachable}")
    # The environment's folder is the user's choice; the rest runs as the README writes it.
    block = readme_pip_block(open(README).read()).replace("~/nv-env", str(root / "nv-env"))
    # A build folder of the test's own, at the depth of build/: a user's build-pip/ is
    # neither reused nor disturbed.
    build_dir = os.path.join(REPO, f"build-pip-test-{os.getpid()}")
    shutil.rmtree(build_dir, ignore_errors=True)
    env = _clean_env(CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"),
                     SKBUILD_BUILD_DIR=build_dir, **_compilers_of(_build_tree()))
    start = time.monotonic()
    try:
        res = _run(["nice", "-n", "5", "bash", "-e", "-c", block], cwd=REPO, env=env, timeout=5400)
    finally:
        shutil.rmtree(build_dir, ignore_errors=True)
    print(f"the README's pip route took {time.monotonic() - start:.0f} s")
    return Install("pip", str(root / "nv-env" / "bin" / "python"), str(root), res.stdout)


# The compiling route builds the bindings again (about 765 CPU-s, 1000 s on two cores):
# scripts/check-install.sh and the long run take it.
PIP_ROUTE_TAKES = "a whole build of the module by pip; scripts/check-install.sh runs it"


@pytest.fixture(scope="module", params=[
    "build tree", pytest.param("pip", marks=pytest.mark.long(PIP_ROUTE_TAKES))],
    ids=["build_tree", "pip_route"])
def installed(request):
    """Each route's install; the checks below hold for whichever is given."""
    if request.param == "pip":
        return request.getfixturevalue("pip_route_installed")
    return request.getfixturevalue("build_tree_installed")


def _installed_files(install):
    """The files the wheel put into the environment, relative to its site-packages, as its
    record lists them (the distribution's metadata folder left out)."""
    code = ("import importlib.metadata as md\n"
            "for f in md.files('norvanta'):\n"
            "    if '.dist-info/' not in str(f) and '__pycache__' not in str(f): print(f)\n")
    res = _run([install.python, "-c", code], cwd=install.root, env=_clean_env(), timeout=120)
    return sorted(res.stdout.split())


def _site_packages(install):
    return subprocess.run([install.python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                          capture_output=True, text=True, check=True).stdout.strip()


def _run_paths(path):
    """The RUNPATH (or RPATH) entries of an ELF file."""
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    found = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", dynamic)
    return found.group(1).split(":") if found else []


def _is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


@pytest.mark.install
def test_the_module_imports_from_another_directory_without_a_module_path(installed):
    # The route's first example ran from another folder, and agreed.
    assert "all results agree" in installed.output, installed.output
    elsewhere = os.path.join(installed.root, "import")
    os.makedirs(elsewhere, exist_ok=True)
    res = _run([installed.python, "-c", f"import {MODULE} as m; print(m.__file__)"],
               cwd=elsewhere, env=_clean_env(), timeout=120)
    # The module is the environment's, not a build tree's.
    assert res.stdout.startswith(_site_packages(installed) + os.sep), res.stdout


@pytest.mark.install
def test_an_example_runs_from_another_directory_without_a_module_path(installed):
    elsewhere = os.path.join(installed.root, "elsewhere")
    os.makedirs(elsewhere, exist_ok=True)
    res = _run([installed.python, os.path.join(REPO, "examples", "logistic_regression.py")],
               cwd=elsewhere, env=_clean_env(), timeout=900)
    assert "example agrees" in res.stdout, res.stdout


@pytest.mark.install
def test_the_installed_module_finds_its_resources_and_reader_beside_itself(installed):
    site = _site_packages(installed)
    files = _installed_files(installed)
    module = [f for f in files if re.fullmatch(rf"{MODULE}\.cpython-312-[^/]*\.so", f)]
    assert len(module) == 1, files
    # Beside the module: the file another Python imports instead, the editors' stub and
    # the type checkers' stub package; everything else in one folder.
    for name in (f"{MODULE}.py", f"{MODULE}.pyi", f"{MODULE}-stubs/__init__.pyi"):
        assert name in files, files
    top = {f.split("/")[0] for f in files}
    assert top == {module[0], f"{MODULE}.py", f"{MODULE}.pyi", f"{MODULE}-stubs", "_norvanta"}, top
    for name in ("libnorvanta.so", "liblattigo_interface.so"):
        assert f"_norvanta/{name}" in files, files
    # The reader program where the build found HDF5, as the developer build did.
    if os.path.exists(os.path.join(REPO, "build", "src", "norvanta_h5_reader")):
        assert "_norvanta/norvanta_h5_reader" in files, files
    assert any(f.startswith("_norvanta/resources/") for f in files), files
    # The module and the libraries find one another relative to themselves, and nothing
    # of them points back into the repository.
    assert "$ORIGIN/_norvanta" in _run_paths(os.path.join(site, module[0]))
    assert "$ORIGIN" in _run_paths(os.path.join(site, "_norvanta", "libnorvanta.so"))
    for f in files:
        path = os.path.join(site, f)
        if _is_elf(path):
            assert not any(p.startswith(REPO) for p in _run_paths(path)), (f, _run_paths(path))


@pytest.mark.install
def test_a_sample_of_the_suite_passes_against_the_installed_module(installed):
    # The test tools (pytest, mypy, hypothesis) come from this interpreter's packages,
    # read after the environment's own, so that the module and numpy are the
    # environment's.
    with open(os.path.join(_site_packages(installed), "test-tools.pth"), "w") as f:
        f.write(f"{sysconfig.get_path('purelib')}\n")
    elsewhere = os.path.join(installed.root, "suite")
    os.makedirs(elsewhere, exist_ok=True)
    res = subprocess.run([installed.python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-m",
                          "not heavy and not install",
                          *[os.path.join(TESTS, f) for f in SUITE_SAMPLE]],
                         cwd=elsewhere, env=_clean_env(OMP_WAIT_POLICY="passive"),
                         capture_output=True, text=True, timeout=1800)
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr[-2000:]
    assert " passed" in res.stdout.splitlines()[-1], res.stdout[-2000:]


@pytest.mark.install
@pytest.mark.long(PIP_ROUTE_TAKES)
def test_the_pip_route_installs_what_the_build_tree_installs(pip_route_installed,
                                                             build_tree_installed):
    # The test command installs only the build tree: what it checks holds for a user's
    # wheel when both lay out the same files, finding one another the same way.
    built, prebuilt = _installed_files(pip_route_installed), _installed_files(build_tree_installed)
    assert built == prebuilt, (sorted(set(built) - set(prebuilt)), sorted(set(prebuilt) - set(built)))
    sites = _site_packages(pip_route_installed), _site_packages(build_tree_installed)
    for f in built:
        paths = [os.path.join(site, f) for site in sites]
        if _is_elf(paths[0]):
            assert _run_paths(paths[0]) == _run_paths(paths[1]), f
