"""`pip install` from the repository into a fresh virtual environment outside it, as a
user with their own environment does; then the examples run from another directory with
no PYTHONPATH and no NORVANTA_RESOURCES_DIR: the installed module finds its libraries,
the HDF5 reader program and its resources beside itself."""
import os
import shutil
import subprocess
import sys
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What the build needs in the environment that builds without isolation (so that the
# binding files compile with the pybind11 headers at a stable path and ccache hits).
BUILD_REQUIREMENTS = ["scikit-build-core==0.11.6", "pybind11==3.1.0", "numpy"]


def _clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("NORVANTA_") and k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env.update(extra)
    return env


def _run(cmd, cwd, env, timeout):
    res = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    assert res.returncode == 0, f"{' '.join(cmd)}:\n{res.stdout[-4000:]}\n{res.stderr[-4000:]}"
    return res


def _prebuilt_tree():
    """The build tree whose module this session imports, when it is the repository's
    build/ (the test command's build); None, so that pip builds afresh, when the module
    comes from elsewhere or NORVANTA_PIP_INSTALL_FROM_SCRATCH is set."""
    if os.environ.get("NORVANTA_PIP_INSTALL_FROM_SCRATCH"):
        return None
    tree = os.path.join(REPO, "build")
    try:
        import _pynorvanta_cppwrappers as module
    except ImportError:
        return None
    if (os.path.dirname(os.path.realpath(module.__file__)) != os.path.realpath(os.path.join(tree, "python"))
            or not os.path.exists(os.path.join(tree, "cmake_install.cmake"))):
        return None
    return tree


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A fresh virtual environment with the package installed; yields its python."""
    if shutil.which("cmake") is None or shutil.which("ninja") is None:
        pytest.skip("pip install needs cmake and ninja on the path (scripts/install-deps.sh)")
    root = tmp_path_factory.mktemp("pip-install")
    venv = root / "venv"
    # The interpreter's own packages stay visible (numpy, pytest and the build
    # requirements that scripts/install-deps.sh installed), so no download is needed.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = _clean_env()
    missing = subprocess.run([python, "-c", "import scikit_build_core, pybind11, numpy"],
                             env=env, capture_output=True)
    if missing.returncode != 0:
        res = subprocess.run([python, "-m", "pip", "install", "-q", *BUILD_REQUIREMENTS], env=env,
                             capture_output=True, text=True, timeout=600)
        if res.returncode != 0:
            pytest.skip(f"the build requirements {BUILD_REQUIREMENTS} could not be installed: "
                        f"{res.stderr.strip()[-300:]}")
    # The compiler by the name the developer build uses, so that ccache hits its objects.
    build_env = _clean_env(CC="cc", CXX="c++",
                           CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"))
    settings = []
    prebuilt = _prebuilt_tree()
    if prebuilt:
        # pip installs what the build under test made, through its install rules, in a
        # build folder of its own: the module and libraries are not compiled twice.
        settings = [f"--config-settings=cmake.define.NORVANTA_PREBUILT_DIR={prebuilt}",
                    f"--config-settings=build-dir={root / 'build'}"]
    start = time.monotonic()
    _run(["nice", "-n", "5", python, "-m", "pip", "install", "--no-build-isolation", "-q",
          *settings, REPO], cwd=str(root), env=build_env, timeout=5400)
    print(f"pip install{' from ' + prebuilt if prebuilt else ''} took {time.monotonic() - start:.0f} s")
    return python, root


@pytest.mark.install
@pytest.mark.parametrize("example, expected", [
    ("hello_norvanta.py", "all results agree"),
    ("logistic_regression.py", "example agrees"),
])
def test_the_examples_run_from_another_directory_without_a_module_path(installed, example, expected):
    python, root = installed
    elsewhere = root / "elsewhere"
    elsewhere.mkdir(exist_ok=True)
    res = _run([python, os.path.join(REPO, "examples", example)], cwd=str(elsewhere),
               env=_clean_env(), timeout=900)
    assert expected in res.stdout, res.stdout


@pytest.mark.install
def test_the_installed_module_finds_its_resources_and_reader_beside_itself(installed):
    python, root = installed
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
def test_the_python_suite_passes_against_the_installed_module(installed):
    # The tests of the repository's own scripts and README commands skip here: they name
    # build/python, and the module comes from the environment.
    python, root = installed
    elsewhere = root / "suite"
    elsewhere.mkdir(exist_ok=True)
    res = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-m",
                          "not heavy and not install", os.path.join(REPO, "tests", "python")],
                         cwd=str(elsewhere), env=_clean_env(OMP_WAIT_POLICY="passive"),
                         capture_output=True, text=True, timeout=3600)
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr[-2000:]
