"""Sorts the sanitizers' reports of a run of scripts/test-sanitized.sh. A report that a
test provokes on purpose is listed apart as expected when the test that made it, its
process's program, its first line and its top frame are all those that EXPECTED lists for
it; every other report is printed whole and fails the run (exit status 1).

Arguments: the folders of the parts that ran (build-san/sanitizer-reports/ctest, ...).
A report made while a test ran lies in a folder named after the test (quoted as a URL
path segment: tests/support/SanitizerReportsByTest.cpp, tests/python/
sanitizer_reports_by_test.py), any other in the part's folder itself; the file's name is
<runtime>.<program>.<pid> (the sanitizers' log_path and log_exe_name)."""
import itertools
import os
import re
import sys
import urllib.parse
from dataclasses import dataclass
from typing import List, Optional

# A frame in libhdf5's own code, which is built without the sanitizers: a function of its
# own (named, or static and unnamed), in its shared library.
HDF5_FRAME = r"#\d+ 0x[0-9a-f]+ (in \w+ | )\(\S*/libhdf5[\w.-]*\.so[\w.]*\+0x[0-9a-f]+\)"


@dataclass(frozen=True)
class Expected:
    part: str       # the part that runs the test: "ctest" or "pytest"
    test: str       # the test's name (a ctest case's Suite.Case, a pytest node id)
    program: str    # the program of the process that reports
    first: str      # a regular expression over the whole first line (after "==<pid>==")
    # One over the top frame, which must be there (None: the report has no stack): the
    # first frame of its first stack outside the C library's memory routines, where a
    # copy that the caller asked for faults.
    top: Optional[str]
    why: str


EXPECTED = [
    # Each file of tests/fuzz/findings/h5 crashes libhdf5 itself as the isolated reader
    # reads it; the caller is told so.
    Expected("ctest", "H5ParserCorruptFileTest.FilesThatCrashTheHdf5LibraryAreRefusals",
             "norvanta_h5_reader", r"ERROR: AddressSanitizer: SEGV on unknown address .*",
             HDF5_FRAME, "the HDF5 library crashes in the isolated reader on a fuzzed file"),
    Expected("pytest", "tests/python/test_plain_model.py::"
             "test_weights_that_crash_the_hdf5_library_are_a_runtime_error",
             "norvanta_h5_reader", r"ERROR: AddressSanitizer: SEGV on unknown address .*",
             HDF5_FRAME, "the HDF5 library crashes in the isolated reader on a fuzzed file"),
    # The allocator warns of a size no machine maps (2^52 bytes) as it refuses it, which
    # the pool turns into std::bad_alloc.
    Expected("ctest", "SealCheckedPool.AnAllocationThatCannotBeMadeThrowsAndThePoolServesOn",
             "test_hebase_seal",
             r"WARNING: AddressSanitizer failed to allocate 0x10000000000000 bytes", None,
             "an allocation of 2^52 bytes is refused"),
]

FILE_NAME = re.compile(r"(asan|ubsan)\.(.+)\.(\d+)")
# What the runtime puts before its own lines: "==<program>==<pid>==" (log_exe_name).
PREFIX = r"==(?:[^=\s]+==)?\d+=="
# The first line of a report: the runtime's "<prefix>ERROR: ..." or "<prefix>WARNING:
# ...", or the undefined-behaviour checks' "<file>:<line>:<column>: runtime error: ...".
REPORT_START = re.compile(PREFIX + r"(ERROR|WARNING): |\S+: runtime error: ")
FRAME = re.compile(r"\s*(#\d+ .*)")
# A frame in the C library's memory routines (memcpy, memmove, memset, ...).
MEMORY_ROUTINE = re.compile(r"#\d+ 0x[0-9a-f]+ in __w?mem\w* "
                            r"(\S*/sysdeps/\S+|\(\S*/libc\.so[\w.]*\+0x[0-9a-f]+\))")
# The runtime's line that sets a report apart from the one before it.
SEPARATOR = re.compile(r"=+")


@dataclass
class Report:
    path: str
    part: str
    test: Optional[str]
    program: str
    lines: List[str]

    def first(self):
        return re.sub("^" + PREFIX, "", self.lines[0]) if self.lines else ""

    def top(self):
        """The top frame of the report's first stack, but for the C library's memory
        routines ("" where it has no other); None where it has no stack."""
        frames = [m.group(1) for m in map(FRAME.fullmatch, self.lines) if m]
        if not frames or not frames[0].startswith("#0 "):
            return None
        # The first stack ends where the next one (where the memory was freed, ...) begins.
        stack = frames[:1] + list(itertools.takewhile(lambda f: not f.startswith("#0 "),
                                                      frames[1:]))
        return next((f for f in stack if not MEMORY_ROUTINE.fullmatch(f)), "")

    def expected(self):
        """The entry of EXPECTED that this report is, None where there is none."""
        for e in EXPECTED:
            if (e.part == self.part and e.test == self.test and e.program == self.program
                    and re.fullmatch(e.first, self.first())
                    and ((e.top is None and self.top() is None)
                         or (e.top is not None and self.top() is not None
                             and re.fullmatch(e.top, self.top())))):
                return e
        return None


def split(text):
    """The reports in one file's text, each a list of lines; lines before the first
    report's start are one of their own."""
    reports = []
    for line in text.splitlines():
        if SEPARATOR.fullmatch(line):
            continue
        if not reports or REPORT_START.match(line):
            reports.append([])
        reports[-1].append(line)
    return [r for r in reports if any(line.strip() for line in r)]


# The file in which a report folder named by a digest holds its test's whole name.
NODE_ID_FILE = "node-id"


def reports_of(part_folder):
    """Every report under a part's folder, in the order of their files' names."""
    part = os.path.basename(os.path.normpath(part_folder))
    found = []
    for folder, _, files in sorted(os.walk(part_folder)):
        rel = os.path.relpath(folder, part_folder)
        test = None if rel == "." else urllib.parse.unquote(rel)
        if NODE_ID_FILE in files:
            # A test whose quoted name is too long for a folder's (sanitizer_reports_by_test.py).
            with open(os.path.join(folder, NODE_ID_FILE), errors="replace") as f:
                test = f.read()
            files = [f for f in files if f != NODE_ID_FILE]
        for name in sorted(files):
            path = os.path.join(folder, name)
            m = FILE_NAME.fullmatch(name)
            program = m.group(2) if m else ""
            with open(path, errors="replace") as f:
                text = f.read()
            for lines in split(text) or [[f"(an empty report file: {name})"]]:
                found.append(Report(path, part, test, program, lines))
    return found


def main(folders):
    reports = [r for folder in folders if os.path.isdir(folder) for r in reports_of(folder)]
    expected = [(r, r.expected()) for r in reports if r.expected() is not None]
    others = [r for r in reports if r.expected() is None]
    if expected:
        print(f"test-sanitized: {len(expected)} reports that tests provoke on purpose "
              "(expected, no failure):")
        for r, e in expected:
            print(f"  {r.part} {r.test}: {e.why}\n    {r.path}\n    {r.first()}")
            if r.top() is not None:
                print(f"    at {r.top()}")
    if others:
        print(f"test-sanitized: the sanitizers reported {len(others)} times in "
              f"{len({r.path for r in others})} processes:")
        for r in others:
            print(f"== {r.path}" + (f" (test {r.test})" if r.test else " (outside any test)"))
            print("\n".join(r.lines))
    return 1 if others else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
