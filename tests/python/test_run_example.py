"""The main job's script ends with a line giving its exit status and times, on the
screen and in its log, whether the build or the example failed or all went well. The
build, the interpreter search and the example are stand-ins here."""
import os
import re
import shutil
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("build_rc, example_rc, last_line, rc", [
    (0, 0, r"examples/hello_norvanta.py ended with exit status 0; build \d+ s, example \d+ s", 0),
    (0, 3, r"examples/hello_norvanta.py ended with exit status 3; build \d+ s, example \d+ s", 3),
    (2, 0, r"the build failed with exit status 2 after \d+ s", 2),
])
def test_the_run_ends_with_its_status_and_times(tmp_path, build_rc, example_rc, last_line, rc):
    (tmp_path / "scripts").mkdir()
    (tmp_path / "examples").mkdir()
    shutil.copy(os.path.join(REPO, "scripts", "run-example.sh"), tmp_path / "scripts")
    (tmp_path / "scripts" / "build.sh").write_text(f"echo '[1/1] Linking'\nexit {build_rc}\n")
    (tmp_path / "scripts" / "find-python.sh").write_text(f"echo {sys.executable}\n")
    (tmp_path / "examples" / "hello_norvanta.py").write_text(
        f"print('all results agree')\nraise SystemExit({example_rc})\n")
    res = subprocess.run(["bash", str(tmp_path / "scripts" / "run-example.sh")],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == rc, res.stdout + res.stderr
    assert re.fullmatch("run-example: " + last_line, res.stdout.splitlines()[-1]), res.stdout
    log = (tmp_path / "build-example.log").read_text().splitlines()
    assert log[0] == "[1/1] Linking" and log[-1] == res.stdout.splitlines()[-1], log
