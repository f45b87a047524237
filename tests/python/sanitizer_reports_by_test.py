"""Under the sanitizers (scripts/test-sanitized.sh), each test's reports go to a folder
named after the test, for the worker and for the processes that the test starts (they
read their options from the environment): the script lists the reports that a test
provokes on purpose apart, by that test, and fails the run on every other. As the C++
test programs do (tests/support/SanitizerReportsByTest.cpp)."""
import ctypes
import hashlib
import os
import urllib.parse

import pytest

# A file name holds 255 bytes: a longer quoted node id (a parameterised test whose
# parameter is a sentence) names its folder by a prefix and a digest of the whole id,
# which the folder's NODE_ID_FILE then holds, for scripts/sanitizer_reports.py.
MAX_FOLDER_NAME = 200
NODE_ID_FILE = "node-id"


def quoted(nodeid):
    """The node id as one file name that the sanitizers' options can carry: their
    separators (":", ",", spaces) are quoted with the rest."""
    return urllib.parse.quote(nodeid, safe="[]")


def folder_name(nodeid):
    quoted_id = quoted(nodeid)
    if len(quoted_id) <= MAX_FOLDER_NAME:
        return quoted_id
    digest = hashlib.sha256(nodeid.encode()).hexdigest()[:16]
    return f"{quoted_id[:MAX_FOLDER_NAME - 20]}~{digest}"


# Each sanitizer's runtime writes reports of its own: how its file name starts, its
# reports' file name before ".<program>.<pid>", where it reads its options.
RUNTIMES = (("libasan.", "asan", "ASAN_OPTIONS"), ("libubsan.", "ubsan", "UBSAN_OPTIONS"))


class SanitizerReportsByTest:
    def __init__(self, root):
        self.root = root
        # A run that a test starts (pytest, a test program) sends its reports to the
        # test's folder, as the test's other processes do.
        os.environ.pop("NORVANTA_SANITIZER_REPORTS", None)
        self.runtimes = []
        preloaded = os.environ.get("LD_PRELOAD", "").split()
        for start, base, var in RUNTIMES:
            library = next((p for p in preloaded if os.path.basename(p).startswith(start)), None)
            set_path = None
            if library:
                # Loaded already (preloaded): the handle is that of the running runtime,
                # whose own function each runtime's reports need.
                set_path = getattr(ctypes.CDLL(library), "__sanitizer_set_report_path")
                set_path.argtypes = [ctypes.c_char_p]
            self.runtimes.append((base, var, os.environ.get(var, ""), set_path))

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(self, item):
        name = folder_name(item.nodeid)
        folder = os.path.join(self.root, name)
        os.makedirs(folder, exist_ok=True)
        self._send_to(folder)
        try:
            yield
        finally:
            self._send_to(None)
            try:
                os.rmdir(folder)  # only when no report went there
            except OSError:
                if name != quoted(item.nodeid):
                    with open(os.path.join(folder, NODE_ID_FILE), "w") as f:
                        f.write(item.nodeid)

    def _send_to(self, folder):
        """Sends each runtime's reports to folder, or where its options say when None
        (the options' last log_path holds)."""
        for base, var, options, set_path in self.runtimes:
            path = os.path.join(folder, base) if folder else None
            os.environ[var] = f"{options}:log_path={path}" if path else options
            if set_path is None:
                continue
            if path is None:
                at = options.rfind("log_path=")
                path = options[at + 9:].split(":")[0] if at >= 0 else "stderr"
            set_path(path.encode())
