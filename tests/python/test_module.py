import glob
import inspect
import os
import re
import shutil

import pytest

import _pynorvanta_cppwrappers as m

# The test command runs this file again without the optional backends.
pytestmark = pytest.mark.backends


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def project_version():
    """The version as written once, in CMake's project() call."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(norvanta\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def test_version_printed_by_a_fresh_interpreter(run_python):
    res = run_python("import _pynorvanta_cppwrappers as m; print(m.VERSION)")
    assert res.returncode == 0, res.stderr
    assert res.stdout == project_version() + "\n"
    assert isinstance(m.VERSION, str)


def test_the_package_takes_its_version_from_cmake():
    import tomllib
    from scikit_build_core.metadata.regex import dynamic_metadata
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        pyproject = tomllib.load(f)
    assert "version" not in pyproject["project"]
    assert pyproject["project"]["dynamic"] == ["version"]
    settings = dict(pyproject["tool"]["scikit-build"]["metadata"]["version"])
    del settings["provider"]
    settings["input"] = os.path.join(ROOT, settings["input"])
    assert dynamic_metadata("version", settings) == project_version() == m.VERSION


def _other_interpreters():
    found = []
    for cand in ["/usr/bin/python3.11", "/usr/bin/python3.13"] + sorted(
            glob.glob(os.path.expanduser("~/.pyenv/versions/3.1[13]*/bin/python3.1[13]"))):
        if os.access(cand, os.X_OK):
            found.append(cand)
    return found[:1]


@pytest.mark.parametrize("interpreter", _other_interpreters() or [None])
def test_import_under_another_interpreter_is_refused(run_python, interpreter):
    if interpreter is None:
        pytest.skip("no interpreter of another version is installed")
    # The file name carries the 3.12 tag, so the other interpreter is made to load
    # it by path; it must get the module's own refusal, before anything else runs.
    code = (
        "import importlib.machinery, importlib.util, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"p = {m.__file__!r}\n"
        "l = importlib.machinery.ExtensionFileLoader('_pynorvanta_cppwrappers', p)\n"
        "s = importlib.util.spec_from_file_location('_pynorvanta_cppwrappers', p, loader=l)\n"
        "try:\n"
        "    importlib.util.module_from_spec(s)\n"
        "except ImportError as e:\n"
        "    print(e)\n")
    res = run_python(code, interpreter=interpreter)
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith(
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter "
        "version is incompatible: 3.1")


@pytest.mark.parametrize("interpreter", _other_interpreters() or [None])
def test_another_interpreter_is_told_which_one_the_module_needs(run_python, interpreter):
    if interpreter is None:
        pytest.skip("no interpreter of another version is installed")
    # It does not look for a file with the 3.12 tag: the file beside the module answers.
    here = os.path.dirname(m.__file__)
    res = run_python("import _pynorvanta_cppwrappers", interpreter=interpreter,
                     env_extra={"PYTHONPATH": here})
    assert res.returncode != 0
    error = res.stderr.strip().splitlines()[-1]
    if os.path.isdir(os.path.join(here, "_norvanta")):
        # Installed by pip: the advice is a pip user's (the test below holds its words).
        assert error.startswith(f"ModuleNotFoundError: _pynorvanta_cppwrappers in {here} is "
                                "installed for Python 3.12; this is Python 3.1"), error
        return
    assert error.startswith(f"ModuleNotFoundError: _pynorvanta_cppwrappers in {here} is built "
                            f"for Python 3.12 ("), error
    assert f"); this is Python 3.1" in error and "Run it with the interpreter that "\
        "scripts/find-python.sh prints" in error, error


def test_an_installed_module_advises_a_pip_user(run_python, tmp_path):
    # pip installs the file beside the module with the libraries in _norvanta/; a copy in
    # such a folder, without the module, speaks as that installation would.
    source = os.path.join(os.path.dirname(m.__file__), "_pynorvanta_cppwrappers.py")
    if not os.path.exists(source):
        pytest.skip(f"no {source} beside the module")
    site = tmp_path / "site-packages"
    (site / "_norvanta").mkdir(parents=True)
    shutil.copy(source, site)
    runs = [(None, "the extension module is missing from")] + [
        (other, "is installed for Python 3.12; this is Python 3.1") for other in
        _other_interpreters()]
    for interpreter, said in runs:
        res = run_python("import _pynorvanta_cppwrappers", interpreter=interpreter,
                         env_extra={"PYTHONPATH": str(site)})
        error = res.stderr.strip().splitlines()[-1]
        assert said in error and "pip" in error, error
        assert "build/python" not in error and "scripts/build.sh" not in error, error


@pytest.mark.parametrize("content", [None, "{ not json", ""])
def test_bad_flags_file_fails_the_import(run_python, tmp_path, content):
    flags = tmp_path / "default_norvanta_config.json"
    if content is not None:
        flags.write_text(content)
    res = run_python(
        "try:\n"
        "    import _pynorvanta_cppwrappers\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n",
        env_extra={"NORVANTA_RESOURCES_DIR": str(tmp_path)})
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith("ImportError: Failed to open file " + str(flags)), res.stdout


def test_good_flags_elsewhere_are_used(run_python, tmp_path):
    src = os.path.join(os.path.dirname(m.__file__), "..", "..", "resources")
    if not os.path.exists(os.path.join(src, "default_norvanta_config.json")):
        pytest.skip("module is not in a build tree next to the resources")
    shutil.copy(os.path.join(src, "default_norvanta_config.json"), tmp_path)
    res = run_python("import _pynorvanta_cppwrappers as m; "
                     "print(m.norvanta_internal_flags().get_bool('mockupOverflowWarning'))",
                     env_extra={"NORVANTA_RESOURCES_DIR": str(tmp_path)})
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() in ("True", "False")


def test_internal_flags_are_one_shared_object():
    f1 = m.norvanta_internal_flags()
    f2 = m.norvanta_internal_flags()
    old = f1.get_bool("mockupOverflowWarning")
    try:
        f1.set_bool("mockupOverflowWarning", not old)
        assert f2.get_bool("mockupOverflowWarning") == (not old)
    finally:
        f1.set_bool("mockupOverflowWarning", old)
    assert isinstance(f1, m.InternalFlags) and isinstance(f1, m.JsonBasedParameters)


def test_class_hierarchy():
    assert issubclass(m.Saveable, m.SaveableBasic)
    assert issubclass(m.SaveableBasic, m.Printable)
    assert issubclass(m.Tile, m.Saveable)
    assert issubclass(m.HeConfigRequirement, m.Printable)
    assert issubclass(m.PublicFunctions, m.JsonBasedParameters)
    assert not issubclass(m.HeTraits, m.Printable)


@pytest.mark.parametrize("cls", ["Printable", "PrintOptions", "SaveableBasic", "HeTraits",
                                 "InternalFlags"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        getattr(m, cls)()


@pytest.mark.parametrize("cls, library, context", [
    ("SealCkksContext", "SEAL", "SEAL_CKKS"),
    ("OpenFheBgvContext", "OpenFHE", "OpenFHE_CKKS"),
    ("LattigoContext", "Lattigo", "Lattigo_CKKS"),
])
def test_a_backend_left_out_names_itself_and_how_to_build_it_in(run_python, cls, library, context):
    # Left out at start-up, or not built at all: either way the class is missing, the
    # registry lacks the backend, and the error says which backend and what to do.
    res = run_python(
        "import _pynorvanta_cppwrappers as m\n"
        f"print(hasattr(m, {cls!r}), m.HeContext.is_registered_context({context!r}))\n"
        f"try:\n    m.{cls}\nexcept AttributeError as e:\n    print(e)\n",
        {"NORVANTA_DISABLED_BACKENDS": "Mockup," + library})
    assert res.returncode == 0, res.stderr
    first, message = res.stdout.splitlines()
    assert first == "False False"
    prefix = f"module '_pynorvanta_cppwrappers' has no attribute '{cls}': the {library} backend "
    assert message.startswith(prefix), message
    rest = message[len(prefix):]
    assert rest == f'is in this build, but NORVANTA_DISABLED_BACKENDS="Mockup,{library}" leaves it out' \
        or (rest.startswith("is not in this build (") and "; to build it in, install " in rest), rest


def test_other_missing_names_keep_the_plain_error():
    assert not hasattr(m, "NoSuchClass")
    with pytest.raises(AttributeError, match=r"^module '_pynorvanta_cppwrappers' has no "
                                             r"attribute 'NoSuchClass'$"):
        m.NoSuchClass


def test_the_version_is_the_projects():
    cmake = os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")
    if not os.path.exists(cmake):
        pytest.skip("the module is tested away from its sources")
    stated = re.search(r"project\(norvanta\s+VERSION\s+([0-9.]+)", open(cmake).read()).group(1)
    assert m.__version__ == stated


def test_the_type_stubs_beside_the_module_name_every_public_class_and_function():
    import ast
    here = os.path.dirname(m.__file__)
    stub = os.path.join(here, "_pynorvanta_cppwrappers.pyi")
    package = os.path.join(here, "_pynorvanta_cppwrappers-stubs")
    assert os.path.exists(stub), f"no type stubs beside {m.__file__}"
    # Type checkers find a module of one file through its stub package.
    assert os.path.exists(os.path.join(package, "py.typed"))
    assert open(os.path.join(package, "__init__.pyi")).read() == open(stub).read()
    tree = ast.parse(open(stub).read())
    named = {node.name for node in tree.body
             if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    public = {n for n in dir(m) if not n.startswith("_")
              and (inspect.isclass(getattr(m, n)) or callable(getattr(m, n)))}
    assert sorted(public - named) == []
    # A method of the model road, with its parameters' types.
    he_model = next(node for node in tree.body
                    if isinstance(node, ast.ClassDef) and node.name == "HeModel")
    compile_ = next(node for node in he_model.body
                    if isinstance(node, ast.FunctionDef) and node.name == "compile")
    assert [ast.unparse(a.annotation) for a in compile_.args.args] == \
        ["PlainModel", "HeRunRequirements"]
