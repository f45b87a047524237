import os
import subprocess
import sys
import threading

import pytest

from available_memory import (available_beside, available_memory, lack_of_memory, process_memory_gb,
                              release_heavy)
from sanitizer_reports_by_test import SanitizerReportsByTest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def pytest_configure(config):
    config.addinivalue_line("markers", "heavy(gb): needs gb gigabytes of memory at its peak, "
                            "and minutes; skips, naming the limit, when they are not available "
                            "(-m 'not heavy' leaves it out)")
    config.addinivalue_line("markers", "backends: expects what the set of backends in the build "
                            "gives; the test command runs it again with the optional backends "
                            "left out (NORVANTA_DISABLED_BACKENDS)")
    config.addinivalue_line("markers", "long(takes): runs only with NORVANTA_TEST_LONG=1, as "
                            "the long C++ tests do, for the test command's time")
    config.addinivalue_line("markers", "install: installs the package with pip into a fresh "
                            "virtual environment: the build tree as it is (the test command), "
                            "or built by pip (scripts/check-install.sh, the long run)")
    path = os.environ.get("NORVANTA_PYTEST_STATE")
    # The worker's own id: a run started from within a worker inherits that worker's
    # PYTEST_XDIST_WORKER, and its controller would write over the file of its own
    # worker of that name.
    worker = getattr(config, "workerinput", {}).get("workerid")
    if path and worker:
        # Each worker of a parallel run (pytest-xdist) keeps a file of its own beside the
        # named one, which scripts/list_skips.py reads with it.
        stem, ext = os.path.splitext(path)
        path = f"{stem}-{worker}{ext}"
    elif getattr(config.option, "numprocesses", None):
        path = None  # the controller of a parallel run runs no test
    if path:
        config.pluginmanager.register(RunState(path), "norvanta-run-state")
    reports = os.environ.get("NORVANTA_SANITIZER_REPORTS")
    # Only where tests run: the plugin takes the folder out of the environment, which the
    # workers of a parallel run inherit from their controller.
    if reports and (worker or not getattr(config.option, "numprocesses", None)):
        config.pluginmanager.register(SanitizerReportsByTest(reports), "norvanta-sanitizer-reports")


def _heavy_peak_gb(item):
    """The peak a heavy test declares (its mark's gb), 0 for a light one; a heavy test
    that declares none counts as the largest."""
    mark = item.get_closest_marker("heavy")
    if mark is None:
        return 0.0
    return float(mark.kwargs.get("gb") or float("inf"))


def pytest_addoption(parser):
    # The test command runs the heavy tests that fit beside its light ones first, the
    # others once those have ended: each part a run of its own.
    parser.addoption("--heavy-at-most", type=float, metavar="GB",
                     help="of the heavy tests, keep those whose declared peak is at most GB")
    parser.addoption("--heavy-above", type=float, metavar="GB",
                     help="of the heavy tests, keep those whose declared peak is above GB")


def pytest_collection_modifyitems(config, items):
    at_most, above = config.getoption("heavy_at_most"), config.getoption("heavy_above")
    if at_most is not None or above is not None:
        kept, dropped = [], []
        for item in items:
            peak = _heavy_peak_gb(item)
            heavy = item.get_closest_marker("heavy") is not None
            out = heavy and ((at_most is not None and peak > at_most) or
                             (above is not None and peak <= above))
            (dropped if out else kept).append(item)
        if dropped:
            config.hook.pytest_deselected(items=dropped)
            items[:] = kept
    # The heavy tests last: in a run of the whole suite their check of the available
    # memory then meets no other test of the run. Among them the smallest first: beside
    # the light tests of the test command they run at once, where the largest wait for
    # the light tests' end.
    items.sort(key=lambda item: (item.get_closest_marker("heavy") is not None,
                                 _heavy_peak_gb(item)))


def _long_tests_enabled():
    """As the C++ tests read it: NORVANTA_TEST_LONG set to anything but 0."""
    return os.environ.get("NORVANTA_TEST_LONG", "0") not in ("", "0")


def pytest_runtest_setup(item):
    long_mark = item.get_closest_marker("long")
    if long_mark is not None and not _long_tests_enabled():
        pytest.skip(f"takes {long_mark.args[0]}; set NORVANTA_TEST_LONG=1 to run it")
    mark = item.get_closest_marker("heavy")
    if mark is not None and mark.kwargs.get("gb"):
        gb = mark.kwargs["gb"]
        lack = lack_of_memory(gb, available_beside(gb, reserve=True))
        if lack:
            pytest.skip(lack)


def pytest_runtest_teardown(item):
    if item.get_closest_marker("heavy") is not None:
        release_heavy()


class RunState:
    """Keeps a file saying which test runs and the memory figures of the moment, renewed
    at each test and every half second: when the kernel kills the run for memory, the
    test command's report (scripts/list_skips.py) reads from it what the run was doing."""

    def __init__(self, path):
        self.path, self.test, self.number, self.total, self.needs = path, "", 0, 0, None
        self.stop = threading.Event()
        # The renewing thread and a test's setup both write: one at a time, lest the
        # thread's older figures, a moment late, replace the file that names the test.
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._renew, daemon=True)
        self.thread.start()

    def pytest_collection_finish(self, session):
        self.total = len(session.items)

    def pytest_runtest_setup(self, item):
        mark = item.get_closest_marker("heavy")
        self.test, self.number = item.nodeid, self.number + 1
        self.needs = mark.kwargs.get("gb") if mark is not None else None
        self.write()

    def pytest_unconfigure(self):
        self.stop.set()
        self.thread.join()

    def _renew(self):
        while not self.stop.wait(0.5):
            self.write()

    def write(self):
        with self.lock:
            self._write()

    def _write(self):
        have, limit = available_memory()
        held, peak = process_memory_gb()
        lines = [f"test: {self.test}", f"number: {self.number} of {self.total}",
                 f"available: {have:.1f} GB", f"limit: {limit}",
                 f"held: {held:.1f} GB resident (its peak {peak:.1f} GB)"]
        if self.needs:
            lines.append(f"needs: a peak of {self.needs:g} GB")
        try:
            with open(self.path + ".new", "w") as f:
                f.write("\n".join(lines) + "\n")
            os.replace(self.path + ".new", self.path)
        except OSError:
            pass  # the state is for the report only


@pytest.fixture
def run_python():
    """Runs a snippet (or a script, by its path) in a fresh interpreter that imports the
    module from the same place as this one; returns the completed process."""

    def run(code=None, env_extra=None, interpreter=None, script=None):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        env.update(env_extra or {})
        what = [script] if script else ["-c", code]
        return subprocess.run([interpreter or sys.executable, *what], env=env,
                              capture_output=True, text=True, timeout=120)

    return run


@pytest.fixture
def he():
    """An initialised clear-value simulator context with 8 slots."""
    import _pynorvanta_cppwrappers as m
    ctx = m.MockupContext()
    ctx.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    return ctx


@pytest.fixture
def enc(he):
    import _pynorvanta_cppwrappers as m
    return m.Encoder(he)
