"""Compiles and runs every C++ block of the README and of the guide's pages (docs/*.md)
against the build tree, with the
command the README gives, so that each block stays a complete program that builds and
does what it says (it exits non-zero when its result is off).

A block may open with comment lines that say what it needs:
  // needs: SealCkksContext       -- a backend the build may lack (skipped without it)
"""

import glob
import os
import re
import shutil
import subprocess

import pytest

import _pynorvanta_cppwrappers as m
from test_readme import guide_pages

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(REPO, "README.md")
# The module lives in <build>/python; the libraries in <build>/src.
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(m.__file__)))
# A module that pip installed has no build tree to link against.
if os.path.basename(os.path.dirname(os.path.abspath(m.__file__))) != "python":
    pytest.skip(f"the module is installed ({m.__file__}), not in a build tree whose libraries "
                "the README's C++ blocks link", allow_module_level=True)


def cpp_blocks(text):
    """Each C++ block of the text, with the heading it stands under."""
    blocks, heading, code = [], "", None
    for line in text.splitlines(keepends=True):
        if code is None:
            if line.startswith("```cpp"):
                code = ""
            elif line.startswith("#"):
                heading = line.lstrip("#").strip()
        elif line.startswith("```"):
            blocks.append((heading, code))
            code = None
        else:
            code += line
    return blocks


def needs(code):
    found = []
    for line in code.splitlines():
        if not line.startswith("//"):
            break
        if line.startswith("// needs:"):
            found += line.split(":", 1)[1].split()
    return found


def compile_command(source, output):
    """The README's command: the source tree's headers, every library of the build."""
    libs = sorted(glob.glob(os.path.join(BUILD, "src", "**", "libnorvanta*.so"), recursive=True))
    dirs = sorted({os.path.dirname(lib) for lib in libs})
    names = [os.path.basename(lib)[3:-3] for lib in libs]
    return (["c++", "-std=c++17", "-fopenmp", "-I", os.path.join(REPO, "src"), source, "-o", output]
            + [f"-L{d}" for d in dirs] + ["-Wl,--no-as-needed"] + [f"-l{n}" for n in names]
            + ["-Wl,-rpath," + ":".join(dirs)])


BLOCKS = [(heading if page == "README.md" else f"{page} {heading}", code)
          for page, text in guide_pages() for heading, code in cpp_blocks(text)]


def _id(block):
    return re.sub(r"[^a-z0-9]+", "-", block[0].lower()).strip("-")


@pytest.mark.parametrize("heading, code", BLOCKS, ids=[_id(b) for b in BLOCKS])
def test_readme_cpp_block_compiles_and_runs(heading, code, tmp_path):
    assert "int main" in code, f"{heading}: a C++ block of the README must be a whole program"
    missing = [n for n in needs(code) if not hasattr(m, n)]
    if missing:
        pytest.skip(f"the build lacks {', '.join(missing)}")
    if shutil.which("c++") is None:
        pytest.skip("no C++ compiler on the path")
    source = tmp_path / "example.cpp"
    source.write_text(code)
    built = subprocess.run(compile_command(str(source), str(tmp_path / "example")),
                           capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, f"{heading}: does not compile:\n{built.stderr[-4000:]}"
    env = dict(os.environ)
    env.setdefault("NORVANTA_RESOURCES_DIR", os.path.join(REPO, "resources"))
    env.setdefault("OMP_WAIT_POLICY", "passive")
    res = subprocess.run([str(tmp_path / "example")], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, f"{heading}:\n{res.stdout}\n{res.stderr}"


def test_the_blocks_are_found():
    text = "# A\n```cpp\nint main() {}\n```\n## B\n```sh\nls\n```\n```cpp\n// needs: X\n```\n"
    assert cpp_blocks(text) == [("A", "int main() {}\n"), ("B", "// needs: X\n")]
    assert needs("// needs: SealCkksContext LattigoContext\n#include <x>\n// needs: Y\n") == \
        ["SealCkksContext", "LattigoContext"]
