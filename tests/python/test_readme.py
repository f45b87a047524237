"""Runs every Python example of the README, each in a fresh interpreter in an empty
working directory, so that a renamed call or a changed result breaks the tests rather
than the reader. Each example checks its own result against numpy and exits non-zero
when it is off.

An example may open with comment lines that say what it needs:
  # needs: LattigoContext       -- a class the build may lack (skipped without it)
  # heavy: 12 GB                -- memory; skipped when less is available, as the
                                   heavy C++ tests do
"""

import os
import re
import subprocess
import sys

import pytest

import _pynorvanta_cppwrappers as m

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(REPO, "README.md")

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
            needs += line.split(":", 1)[1].split()
        elif line.startswith("# heavy:"):
            heavy_gb = float(line.split(":", 1)[1].split()[0])
    return needs, heavy_gb


def available_memory_gb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / (1024 * 1024)
    return 0.0


BLOCKS = python_blocks(open(README).read()) if os.path.exists(README) else []


def _id(block):
    return re.sub(r"[^a-z0-9]+", "-", block[0].lower()).strip("-")


@pytest.mark.parametrize("heading, code", BLOCKS, ids=[_id(b) for b in BLOCKS])
def test_readme_example_runs(heading, code, tmp_path):
    needs, heavy_gb = requirements(code)
    missing = [n for n in needs if not hasattr(m, n)]
    if missing:
        pytest.skip(f"the build lacks {', '.join(missing)}")
    if heavy_gb:
        have = available_memory_gb()
        if have < heavy_gb:
            pytest.skip(f"needs {heavy_gb:g} GB of available memory, {have:.1f} GB available")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.setdefault("OMP_WAIT_POLICY", "passive")
    res = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=3600 if heavy_gb else 300)
    assert res.returncode == 0, f"{heading}:\n{res.stdout}\n{res.stderr}"


def test_the_readme_has_examples():
    if not os.path.exists(README):
        pytest.skip("the README is not next to the tests")
    assert len(BLOCKS) >= 10


def test_markers_are_read():
    code = "# needs: LattigoContext SealCkksContext\n# heavy: 11.5 GB\nimport x\n# heavy: 99\n"
    assert requirements(code) == (["LattigoContext", "SealCkksContext"], 11.5)
    text = ("# A\n## B\n```python\n# needs: X\nprint(1)\n```\ntext\n```sh\n# c\nls\n```\n"
            "```python\nprint(2)\n```\n")
    assert python_blocks(text) == [("B", "# needs: X\nprint(1)\n"), ("B", "print(2)\n")]
