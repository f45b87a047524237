"""Runs every Python example of the README and of the guide's pages (docs/*.md), each in
a fresh interpreter in an empty working directory, so that a renamed call or a changed result breaks the tests rather
than the reader. Each example checks its own result against numpy and exits non-zero
when it is off.

An example may open with comment lines that say what it needs:
  # needs: LattigoContext       -- a class the build may lack (skipped without it); words
                                   in parentheses after the names are for the reader
  # heavy: 12 GB                -- its peak memory; skipped, naming the limit, when
                                   less than that and a margin is available, as the
                                   heavy C++ tests do (pytest mark "heavy")
  # short: NAME=1               -- a short mode, set by that variable: the tests run the
                                   script or block so, and as written with the long
                                   tests (NORVANTA_TEST_LONG=1)
"""

import os
import re
import signal
import subprocess
import sys

import pytest

import _pynorvanta_cppwrappers as m
from available_memory import (available_beside, available_memory, lack_of_memory,
                              memory_beside_gb, release_heavy)

# The test command runs this file again without the optional backends.
pytestmark = pytest.mark.backends

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(REPO, "README.md")
DOCS = os.path.join(REPO, "docs")


def guide_pages():
    """The README and the guide's pages, as (path from the repository's root, text)."""
    paths = [README] if os.path.exists(README) else []
    if os.path.isdir(DOCS):
        paths += sorted(os.path.join(DOCS, f) for f in os.listdir(DOCS) if f.endswith(".md"))
    return [(os.path.relpath(p, REPO), open(p).read()) for p in paths]


def python_blocks(text):
    """Each Python block of the text, with the heading it stands under (lines
    starting with # inside a block are comments, not headings)."""
    blocks, heading, code, fence = [], "", None, None
    for line in text.splitlines(keepends=True):
        if fence is None:
            if line.startswith("```"):
                fence = line.strip()
                code = "" if fence == "```python" else None
            elif line.startswith("#"):
                heading = line.lstrip("#").strip()
        elif line.startswith("```"):
            if code is not None:
                blocks.append((heading, code))
            fence = code = None
        elif code is not None:
            code += line
    return blocks


def requirements(code):
    needs, heavy_gb = [], 0.0
    for line in code.splitlines():
        if not line.startswith("#"):
            break
        if line.startswith("# needs:"):
            # What follows a parenthesis tells the reader what to install.
            needs += line.split(":", 1)[1].split("(", 1)[0].split()
        elif line.startswith("# heavy:"):
            heavy_gb = float(line.split(":", 1)[1].split()[0])
    return needs, heavy_gb


def short_mode(code):
    """The environment that runs a script in its short mode ({} without one)."""
    for line in code.splitlines():
        if not line.startswith("#"):
            break
        if line.startswith("# short:"):
            name, _, value = line.split(":", 1)[1].strip().partition("=")
            return {name: value}
    return {}


# Each block with its page: the README's blocks keep their headings as ids, a guide
# page's blocks are named after the page.
PAGES = guide_pages()
BLOCKS = [(heading if page == "README.md" else f"{page} {heading}", code)
          for page, text in PAGES for heading, code in python_blocks(text)]

# How the README and the examples' docstrings tell a user to run Python: the build's
# interpreter and module path, never whatever "python" is on the path.
RUN_PREFIX = 'PYTHONPATH=build/python "$(bash scripts/find-python.sh)" '
MODULE_DIR = os.path.dirname(os.path.abspath(m.__file__))


def find_python():
    """The interpreter that scripts/find-python.sh prints, as a user's command runs it."""
    return subprocess.run(["bash", os.path.join(REPO, "scripts", "find-python.sh")],
                          capture_output=True, text=True, check=True).stdout.strip()


def run_commands(text):
    """The commands of the text that run Python: lines of its shell blocks and inline
    code that start with PYTHONPATH= or python (inline code that is a command: it holds
    a blank)."""
    found, fence = [], None
    for line in text.splitlines():
        if line.startswith("```"):
            fence = None if fence else line.strip()
            continue
        if fence in ("```sh", "```bash"):
            candidates = [line.strip()]
        elif fence is None:
            candidates = re.findall(r"`([^`]+)`", line)
        else:
            continue
        found += [c for c in candidates
                  if " " in c and re.match(r"(PYTHONPATH=|python[0-9.]*\s)", c)]
    return found


def docstring_commands(code):
    """The indented command lines of a script's docstring that run Python."""
    doc = re.search(r'"""(.*?)"""', code, re.S)
    return run_commands("```sh\n" + "\n".join(line.strip() for line in doc.group(1).splitlines()
                                             if line.startswith("    ")) + "\n```") if doc else []


def run_as_written(command, timeout, env_more=None):
    """Runs a command of the README or a docstring as a user does, from the repository's
    root: it names build/python, which must be where this module comes from."""
    if MODULE_DIR != os.path.join(REPO, "build", "python"):
        pytest.skip(f"the module is imported from {MODULE_DIR}, not the repository's build/python")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(env_more or {})
    env.setdefault("OMP_WAIT_POLICY", "passive")
    return subprocess.run(["bash", "-c", command], cwd=REPO, env=env, capture_output=True,
                          text=True, timeout=timeout)


def _id(block):
    return re.sub(r"[^a-z0-9]+", "-", block[0].lower()).strip("-")


def _heavy(code):
    """The mark of a heavy example: the conftest skips it when its peak is not available."""
    gb = requirements(code)[1]
    return [pytest.mark.heavy(gb=gb)] if gb > 0 else []


def _params(block):
    """The block as written; one with a short mode runs in it, and as written with the
    long tests."""
    code = block[1]
    if short_mode(code):
        return [pytest.param(*block, True, id=f"{_id(block)}-short"),
                pytest.param(*block, False, id=_id(block), marks=_heavy(code) + [
                    pytest.mark.long("its real size; the tests run its short mode")])]
    return [pytest.param(*block, False, id=_id(block), marks=_heavy(code))]


@pytest.mark.parametrize("heading, code, short", [p for b in BLOCKS for p in _params(b)])
def test_readme_example_runs(heading, code, short, tmp_path):
    needs, heavy_gb = requirements(code)
    if short:
        heavy_gb = 0
    missing = [n for n in needs if not hasattr(m, n)]
    if missing:
        # Asking the module for the class gives its own error, which names the
        # backend and how to build it in.
        reasons = []
        for n in missing:
            try:
                getattr(m, n)
            except AttributeError as e:
                reasons.append(str(e).split(": ", 1)[-1])
        pytest.skip(f"the build lacks {', '.join(missing)}: {'; '.join(reasons)}")
    # As written: the interpreter find-python.sh prints, the module path build/python.
    env = dict(os.environ, PYTHONPATH=MODULE_DIR, **(short_mode(code) if short else {}))
    env.setdefault("OMP_WAIT_POLICY", "passive")
    res = subprocess.run([find_python(), "-c", code], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=3600 if heavy_gb else 300)
    killed = ""
    if res.returncode < 0:
        killed = f"killed by signal {-res.returncode}"
        if heavy_gb and res.returncode == -signal.SIGKILL:
            have, limit = available_memory()
            killed += (f" (most likely out of memory: it peaks at about {heavy_gb:g} GB, and "
                       f"{have:.1f} GB are available now by {limit})")
    assert res.returncode == 0, f"{heading}: {killed}\n{res.stdout}\n{res.stderr}"
    # The guide promises that each example prints its result beside numpy's.
    assert res.stdout.strip(), f"{heading}: printed nothing"


def test_the_readme_has_examples():
    if not PAGES:
        pytest.skip("the README is not next to the tests")
    assert len(BLOCKS) >= 10


def test_markers_are_read():
    code = ("# needs: LattigoContext SealCkksContext (SEAL: install it)\n# heavy: 11.5 GB\n"
            "import x\n# heavy: 99\n")
    assert requirements(code) == (["LattigoContext", "SealCkksContext"], 11.5)
    text = ("# A\n## B\n```python\n# needs: X\nprint(1)\n```\ntext\n```sh\n# c\nls\n```\n"
            "```python\nprint(2)\n```\n")
    assert python_blocks(text) == [("B", "# needs: X\nprint(1)\n"), ("B", "print(2)\n")]


def _budget_of(tmp_path, d):
    """The module's budget read from the fake files of folder d: a machine of 20 GB
    available and no address-space limit."""
    (tmp_path / "meminfo").write_text("MemTotal: 25165824 kB\nMemAvailable: 20971520 kB\n")
    return available_memory(meminfo=str(tmp_path / "meminfo"),
                            self_cgroup=str(tmp_path / d / "proc"),
                            cgroup_root=str(tmp_path / d / "root"),
                            self_status=str(tmp_path / "missing"),
                            address_space_limit=2**64 - 1)


def test_a_cgroup_limit_counts_as_the_available_memory(tmp_path):
    def write(rel, text):
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)

    cgroup = "the memory cgroup's limit less its usage"
    # An 8 GB scope with 1 GB in use, half of it inactive file cache, in a slice
    # without a limit; then a slice with less room left.
    write("v2/proc", "0::/user.slice/run-1.scope\n")
    write("v2/root/user.slice/memory.max", "max\n")
    write("v2/root/user.slice/memory.current", "1073741824\n")
    write("v2/root/user.slice/run-1.scope/memory.max", "8589934592\n")
    write("v2/root/user.slice/run-1.scope/memory.current", "1073741824\n")
    write("v2/root/user.slice/run-1.scope/memory.stat", "anon 1\ninactive_file 536870912\n")
    assert _budget_of(tmp_path, "v2") == (7.5, cgroup)
    write("v2/root/user.slice/memory.max", "4294967296\n")
    write("v2/root/user.slice/memory.current", "3221225472\n")
    assert _budget_of(tmp_path, "v2") == (1.0, cgroup)
    # Version 1 writes "no limit" as a number near 2^63; a limited parent counts.
    write("v1/proc", "4:cpu,cpuacct:/a\n3:memory:/a/b\n")
    write("v1/root/memory/a/b/memory.limit_in_bytes", "9223372036854771712\n")
    write("v1/root/memory/a/b/memory.usage_in_bytes", "1073741824\n")
    assert _budget_of(tmp_path, "v1") == (20.0, "the machine's MemAvailable")
    write("v1/root/memory/a/memory.limit_in_bytes", "6442450944\n")
    write("v1/root/memory/a/memory.usage_in_bytes", "2147483648\n")
    assert _budget_of(tmp_path, "v1") == (4.0, cgroup)
    assert _budget_of(tmp_path, "missing") == (20.0, "the machine's MemAvailable")
    # A limit that cannot be read is named, not passed over.
    write("v1/root/memory/a/memory.usage_in_bytes", "?\n")
    assert _budget_of(tmp_path, "v1") == (
        20.0, f"the machine's MemAvailable; {tmp_path}/v1/root/memory/a/memory.usage_in_bytes "
        "could not be read, so its cgroup's limit is not counted")
    assert 0 < available_memory()[0]


def test_a_memory_skip_names_the_limit_that_applied(tmp_path):
    (tmp_path / "proc").write_text("0::/ci.scope\n")
    scope = tmp_path / "root" / "ci.scope"
    scope.mkdir(parents=True)
    (scope / "memory.max").write_text("17179869184\n")
    (scope / "memory.current").write_text("10737418240\n")
    have = lambda: _budget_of(tmp_path, ".")
    assert lack_of_memory(13, have()) == (
        "needs 14.0 GB of available memory (a peak of 13.0 GB and a margin of 1.0 GB), 6.0 GB "
        "available (the memory cgroup's limit less its usage)")
    (scope / "memory.max").write_text("max\n")
    assert lack_of_memory(30, have()).endswith("20.0 GB available (the machine's MemAvailable)")
    assert lack_of_memory(13, have()) is None


# Beside the test command's light tests, a heavy test waits for them to end where the
# memory does not also cover what they may still take; then its own need decides.
@pytest.mark.parametrize("before, after, waits, lack", [
    (20, 20, False, None),
    (15, 15, True, None),
    (15, 10, True, "needs 14.0 GB of available memory (a peak of 13.0 GB and a margin of 1.0 GB), "
                   "10.0 GB available (a limit)"),
])
def test_a_heavy_test_waits_for_the_tests_beside_it_where_they_may_take_its_memory(
        capsys, before, after, waits, lack):
    reads = iter([before, before] + [after] * 9)
    beside = iter([3.0, 3.0] + [0.0] * 9)   # the tests beside it end after two reads
    have = available_beside(13, available=lambda: (next(reads), "a limit"),
                            beside=lambda: next(beside), sleep=lambda _: None)
    assert lack_of_memory(13, have) == lack
    said = capsys.readouterr().out
    assert said.startswith("waits for the tests beside it to end: needs a peak of 13.0 GB, they "
                           "may take 3.0 GB more, 15.0 GB available (a limit)\n") == waits, said


# In the long run's two heavy lanes a heavy test counts the peak of the other lane's test
# under way, and keeps its own in the ledger while it runs: an entry whose process has
# ended counts nothing, and neither does the test's own.
def test_a_heavy_test_counts_the_peaks_of_the_other_lanes_tests_that_still_run(
        tmp_path, monkeypatch, capsys):
    (tmp_path / f"{os.getppid()}.gb").write_text("5.5\n")
    (tmp_path / "4194305.gb").write_text("9\n")   # past the kernel's largest process id
    monkeypatch.setenv("NORVANTA_TEST_HEAVY_LEDGER", str(tmp_path))
    monkeypatch.delenv("NORVANTA_TEST_MEMORY_BESIDE", raising=False)
    assert memory_beside_gb() == 5.5
    have = available_beside(3, available=lambda: (20.0, "a limit"), reserve=True)
    assert have == (20.0, "a limit")
    assert (tmp_path / f"{os.getpid()}.gb").read_text() == "3\n"
    assert memory_beside_gb() == 5.5
    release_heavy()
    assert not (tmp_path / f"{os.getpid()}.gb").exists()
    # 13 GB, the margin and the other lane's 5.5 pass the 15 available: it waits for that
    # test's end.
    reads = iter(range(100))

    def beside():
        if next(reads) == 2:
            (tmp_path / f"{os.getppid()}.gb").unlink()
        return memory_beside_gb()
    assert available_beside(13, available=lambda: (15.0, "a limit"), beside=beside,
                            sleep=lambda _: None) == (15.0, "a limit")
    assert capsys.readouterr().out.startswith(
        "waits for the tests beside it to end: needs a peak of 13.0 GB, they may take 5.5 GB "
        "more, 15.0 GB available (a limit)\n")


# The scripts of examples/ (the model families from their files, the two-party runs),
# each run by the command its docstring gives; hello_norvanta.py has a test of its own.
# Modules whose names start with "_" are the examples' helpers.
EXAMPLES_DIR = os.path.join(REPO, "examples")
SCRIPTS = sorted(f for f in os.listdir(EXAMPLES_DIR) if f.endswith(".py") and
                 f != "hello_norvanta.py" and not f.startswith("_")) \
    if os.path.isdir(EXAMPLES_DIR) else []


def _script_params():
    """Each script as written; one with a short mode runs in it, and as written with the
    long tests."""
    params = []
    for s in SCRIPTS:
        code = open(os.path.join(EXAMPLES_DIR, s)).read()
        if short_mode(code):
            params.append(pytest.param(s, True, id=f"{s}-short"))
            params.append(pytest.param(s, False, id=s, marks=_heavy(code) + [
                pytest.mark.long("its real size; the tests run its short mode")]))
        else:
            params.append(pytest.param(s, False, id=s, marks=_heavy(code)))
    return params


@pytest.mark.parametrize("script, short", _script_params())
def test_example_script_runs(script, short, tmp_path):
    code = open(os.path.join(EXAMPLES_DIR, script)).read()
    needs = requirements(code)[0]
    missing = [n for n in needs if not hasattr(m, n)]
    if missing:
        pytest.skip(f"the build lacks {', '.join(missing)}")
    assert docstring_commands(code) == [f"{RUN_PREFIX}examples/{script}"]
    res = run_as_written(docstring_commands(code)[0], timeout=600,
                         env_more=short_mode(code) if short else None)
    assert res.returncode == 0, f"{script}:\n{res.stdout}\n{res.stderr}"
    assert "agrees" in res.stdout, res.stdout


README_COMMANDS = [c for _, text in PAGES for c in run_commands(text)]


@pytest.mark.parametrize("command", README_COMMANDS)
def test_readme_command_runs_as_written(command):
    res = run_as_written(command, timeout=600)
    assert res.returncode == 0, f"{command}:\n{res.stdout}\n{res.stderr}"


def test_every_python_command_uses_the_builds_interpreter_and_module_path():
    commands = list(README_COMMANDS)
    for script in SCRIPTS + ["hello_norvanta.py"]:
        commands += docstring_commands(open(os.path.join(EXAMPLES_DIR, script)).read())
    assert len(commands) >= len(SCRIPTS) + 2
    assert [c for c in commands if not c.startswith(RUN_PREFIX)] == []


def test_run_commands_are_found_in_blocks_and_inline_code():
    text = ("Run `PYTHONPATH=build/python python x.py` or `python3 y.py`, not `python`.\n"
            "```sh\nbash scripts/test.sh\npython z.py\n```\n```python\npython = 1\n```\n")
    assert run_commands(text) == ["PYTHONPATH=build/python python x.py", "python3 y.py",
                                  "python z.py"]


def test_every_example_script_is_named_in_the_readme():
    if not PAGES:
        pytest.skip("the README is not next to the tests")
    text = "".join(t for _, t in PAGES)
    assert [s for s in SCRIPTS if f"examples/{s}" not in text] == []
