"""`pip install` as a user runs it. The README's pip route runs as written from the root of
the repository: a fresh virtual environment, pip's build isolation fetching the pinned
build requirements, the whole CMake build of the module, into a fresh build folder beside
build/ (so that the compiler cache, whose base directory is the source tree, serves it
the developer build's objects). The examples then run from another directory with no
PYTHONPATH and no NORVANTA_RESOURCES_DIR, and a sample of the suite runs against the
installed module: the files that read what differs in an installed module (its layout,
its stub package, the libraries, reader program and resources in _norvanta/ beside it).
The developer build tree installs through its own install rules too, compiling nothing."""
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(REPO, "README.md")
TESTS = os.path.join(REPO, "tests", "python")

# The suite's files that read what an installed module changes: the stub package found in
# site-packages and a pip user's advice (test_module, test_examples_typed), the lattigo
# interface library (test_lattigo), the HDF5 reader program (test_nn_makers) and the
# resources the profile optimiser reads (test_he_model) from _norvanta/. The rest of the
# suite reads the same compiled code, which the test command's own run covers.
SUITE_SAMPLE = ["test_module.py", "test_examples_typed.py", "test_lattigo.py",
                "test_nn_makers.py", "test_he_model.py"]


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


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The README's pip route run as written from the repository's root into a fresh
    virtual environment; yields its python, a folder of the test's own and the route's
    output."""
    if shutil.which("cmake") is None or shutil.which("ninja") is None:
        pytest.skip("pip install needs cmake and ninja on the path (scripts/install-deps.sh)")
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
    return str(root / "nv-env" / "bin" / "python"), root, res.stdout


@pytest.mark.install
def test_the_readmes_pip_route_runs_as_written(installed):
    python, root, output = installed
    assert "all results agree" in output, output
    # The module is the environment's, not a build tree's.
    res = _run([python, "-c", "import _pynorvanta_cppwrappers as m; print(m.__file__)"],
               cwd=str(root), env=_clean_env(), timeout=120)
    assert res.stdout.startswith(str(root / "nv-env")), res.stdout


@pytest.mark.install
def test_an_example_runs_from_another_directory_without_a_module_path(installed):
    python, root, _ = installed
    elsewhere = root / "elsewhere"
    elsewhere.mkdir(exist_ok=True)
    res = _run([python, os.path.join(REPO, "examples", "logistic_regression.py")],
               cwd=str(elsewhere), env=_clean_env(), timeout=900)
    assert "example agrees" in res.stdout, res.stdout


@pytest.mark.install
def test_the_installed_module_finds_its_resources_and_reader_beside_itself(installed):
    python, root, _ = installed
    code = ("import os, _pynorvanta_cppwrappers as nv; "
            "d = os.path.join(os.path.dirname(nv.__file__), '_norvanta'); "
            "print(d); print(sorted(os.listdir(d)))")
    res = _run([python, "-c", code], cwd=str(root), env=_clean_env(), timeout=120)
    folder, listing = res.stdout.splitlines()
    assert folder.startswith(str(root)), folder
    for name in ("resources", "libnorvanta.so", "liblattigo_interface.so"):
        assert f"'{name}'" in listing, listing
    # Nothing of the installed module points back into the repository.
    rpath = subprocess.run(["readelf", "-d", os.path.join(folder, "libnorvanta.so")],
                           capture_output=True, text=True).stdout
    assert REPO not in rpath, rpath


@pytest.mark.install
def test_a_sample_of_the_suite_passes_against_the_installed_module(installed):
    python, root, _ = installed
    # The test tools (pytest, mypy, hypothesis) come from this interpreter's packages,
    # read after the environment's own, so that the module and numpy are the
    # environment's.
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                          capture_output=True, text=True, check=True).stdout.strip()
    with open(os.path.join(site, "test-tools.pth"), "w") as f:
        f.write(f"{sysconfig.get_path('purelib')}\n")
    elsewhere = root / "suite"
    elsewhere.mkdir(exist_ok=True)
    res = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-m",
                          "not heavy and not install",
                          *[os.path.join(TESTS, f) for f in SUITE_SAMPLE]],
                         cwd=str(elsewhere), env=_clean_env(OMP_WAIT_POLICY="passive"),
                         capture_output=True, text=True, timeout=1800)
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr[-2000:]
    assert " passed" in res.stdout.splitlines()[-1], res.stdout[-2000:]


@pytest.mark.install
def test_the_build_tree_installs_through_its_own_install_rules(tmp_path):
    """The README's route for a developer build tree: pip installs what the build made,
    compiling nothing again."""
    tree = _build_tree()
    if tree is None:
        pytest.skip("this session's module does not come from the repository's build/")
    if shutil.which("cmake") is None or shutil.which("ninja") is None:
        pytest.skip("pip install needs cmake and ninja on the path (scripts/install-deps.sh)")
    venv = tmp_path / "venv"
    # The interpreter's own packages stay visible: the build requirements that
    # scripts/install-deps.sh installed build without isolation, with no download.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    _run([python, "-m", "pip", "install", "--no-build-isolation", "-q",
          f"--config-settings=cmake.define.NORVANTA_PREBUILT_DIR={tree}",
          f"--config-settings=build-dir={tmp_path / 'build'}", REPO],
         cwd=str(tmp_path), env=_clean_env(), timeout=900)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    res = _run([python, os.path.join(REPO, "examples", "hello_norvanta.py")], cwd=str(elsewhere),
               env=_clean_env(), timeout=900)
    assert "all results agree" in res.stdout, res.stdout
    res = _run([python, "-c", "import _pynorvanta_cppwrappers as m; print(m.__file__)"],
               cwd=str(elsewhere), env=_clean_env(), timeout=120)
    assert res.stdout.startswith(str(venv)), res.stdout
