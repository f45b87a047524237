"""The sanitized run (scripts/test-sanitized.sh) lists the reports that a test provokes on
purpose apart, by the test and the report's form, and fails on every other: one made by
another test, another program, another kind of fault, or a fault in the library's own
code."""
import os
import subprocess
import sys
import urllib.parse

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "sanitizer_reports.py")

H5_TEST = "H5ParserCorruptFileTest.FilesThatCrashTheHdf5LibraryAreRefusals"
H5_NODE = ("tests/python/test_plain_model.py::"
           "test_weights_that_crash_the_hdf5_library_are_a_runtime_error")
SEAL_TEST = "SealCheckedPool.AnAllocationThatCannotBeMadeThrowsAndThePoolServesOn"

# The HDF5 library's crash in the reader on a fuzzed file, as the address sanitizer
# writes it; TOP stands for its top frames.
HDF5_CRASH = """\
=================================================================
==norvanta_h5_reader==9165==ERROR: AddressSanitizer: SEGV on unknown address 0x602000010000 \
(pc 0x7fae5a64e7b0 bp 0x000078000000 sp 0x7ffc2246a008 T0)
==norvanta_h5_reader==9165==The signal is caused by a READ memory access.
TOP
    #2 0x7fae5a8c49aa in H5Z_pipeline (/lib/x86_64-linux-gnu/libhdf5_serial.so.103+0x2c49aa)
    #3 0x7fae5a6c7a90 in H5D__read (/lib/x86_64-linux-gnu/libhdf5_serial.so.103+0xc7a90)
    #4 0x7fae5a6c7f74 in H5Dread (/lib/x86_64-linux-gnu/libhdf5_serial.so.103+0xc7f74)
    #5 0x5620206d5015 in readDataSet ../src/h5reader/H5ReaderMain.cpp:364
    #6 0x5620206cf4b2 in main ../src/h5reader/H5ReaderMain.cpp:526

AddressSanitizer can not provide additional info.
SUMMARY: AddressSanitizer: SEGV (/lib/x86_64-linux-gnu/libhdf5_serial.so.103+0x4e7b0) in \
H5_checksum_fletcher32
==norvanta_h5_reader==9165==ABORTING
"""
IN_HDF5 = ("    #0 0x7fae5a64e7b0 in H5_checksum_fletcher32 "
           "(/lib/x86_64-linux-gnu/libhdf5_serial.so.103+0x4e7b0)\n"
           "    #1 0x7fae5a8c5bf3  (/lib/x86_64-linux-gnu/libhdf5_serial.so.103+0x2c5bf3)")
# A copy that libhdf5 asks for faults in the C library.
MEMMOVE = ("    #0 0x7faae8d70a89 in __memmove_avx_unaligned_erms "
           "../sysdeps/x86_64/multiarch/memmove-vec-unaligned-erms.S:273\n")
IN_READER = "    #0 0x5620206d4ff0 in readDataSet ../src/h5reader/H5ReaderMain.cpp:360"
HDF5_IN_HDF5 = HDF5_CRASH.replace("TOP", IN_HDF5)


def refused(size):
    return f"==test_hebase_seal==77==WARNING: AddressSanitizer failed to allocate {size} bytes\n"


LEAK = """\
==test_hebase_seal==77==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 64 byte(s) in 1 object(s) allocated from:
    #0 0x7f0 in operator new(unsigned long) ../src/libsanitizer/asan/asan_new_delete.cpp:95
    #1 0x55d in norvanta::SealCheckedPool::install() src/norvanta/hebase/seal/SealPool.cpp:40

SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s).
"""
UB = """\
src/h5reader/H5ReaderMain.cpp:215:31: runtime error: signed integer overflow: \
2147483647 + 1 cannot be represented in type 'int'
    #0 0x55d0c2a1b3f1 in readValues src/h5reader/H5ReaderMain.cpp:215
    #1 0x55d0c2a17c20 in main src/h5reader/H5ReaderMain.cpp:402
"""
# (what, part, test (None: outside any test), file name, text, expected, others)
CASES = [
    ("the reader's crash in HDF5 in its test", "ctest", H5_TEST, "asan.norvanta_h5_reader.4242",
     HDF5_IN_HDF5, 1, 0),
    ("the same in the Python test", "pytest", H5_NODE, "asan.norvanta_h5_reader.4242",
     HDF5_IN_HDF5, 1, 0),
    ("the same in another test", "ctest", "H5ParserTest.ReadsDataSetsInTheirShapeAndOrder",
     "asan.norvanta_h5_reader.4242", HDF5_IN_HDF5, 0, 1),
    ("the same outside any test", "ctest", None, "asan.norvanta_h5_reader.4242",
     HDF5_IN_HDF5, 0, 1),
    ("the same in the test program", "ctest", H5_TEST, "asan.test_ai.4242", HDF5_IN_HDF5, 0, 1),
    ("a copy that HDF5 asks for", "ctest", H5_TEST, "asan.norvanta_h5_reader.4242",
     HDF5_CRASH.replace("TOP", MEMMOVE + IN_HDF5.replace("#1", "#2").replace("#0", "#1")),
     1, 0),
    ("the reader's own code", "ctest", H5_TEST, "asan.norvanta_h5_reader.4242",
     HDF5_CRASH.replace("TOP", IN_READER), 0, 1),
    ("a copy that the reader asks for", "ctest", H5_TEST, "asan.norvanta_h5_reader.4242",
     HDF5_CRASH.replace("TOP", MEMMOVE + IN_READER.replace("#0", "#1")), 0, 1),
    ("no stack", "ctest", H5_TEST, "asan.norvanta_h5_reader.4242",
     HDF5_CRASH.replace("TOP\n", "").replace("    #", "    "), 0, 1),
    ("another fault in HDF5", "ctest", H5_TEST, "asan.norvanta_h5_reader.4242",
     HDF5_IN_HDF5.replace("SEGV on unknown address", "heap-buffer-overflow on address"), 0, 1),
    ("undefined behaviour in the reader", "ctest", H5_TEST, "ubsan.norvanta_h5_reader.4242",
     UB, 0, 1),
    ("three refused allocations", "ctest", SEAL_TEST, "asan.test_hebase_seal.77",
     refused("0x10000000000000") * 3, 3, 0),
    ("another size refused", "ctest", SEAL_TEST, "asan.test_hebase_seal.77",
     refused("0x20000000000000"), 0, 1),
    ("a refusal and a leak", "ctest", SEAL_TEST, "asan.test_hebase_seal.77",
     refused("0x10000000000000") + LEAK, 1, 1),
    ("a refusal in another test", "ctest", "SealCheckedPool.AnItemGivenBackIsServedAgain",
     "asan.test_hebase_seal.77", refused("0x10000000000000"), 0, 1),
]


def write(folder, part, test, name, text):
    where = folder / part
    if test is not None:
        where = where / urllib.parse.quote(test, safe="[]")
    where.mkdir(parents=True, exist_ok=True)
    (where / name).write_text(text)
    return folder / part


def sort_reports(*parts):
    res = subprocess.run([sys.executable, SCRIPT, *map(str, parts)], capture_output=True,
                         text=True)
    return res.returncode, res.stdout


@pytest.mark.parametrize("what, part, test, name, text, expected, others", CASES,
                         ids=[c[0] for c in CASES])
def test_a_report_is_expected_only_by_its_test_program_kind_and_top_frame(
        tmp_path, what, part, test, name, text, expected, others):
    status, out = sort_reports(write(tmp_path, part, test, name, text))
    assert status == (1 if others else 0), out
    listed = f"test-sanitized: {expected} reports that tests provoke on purpose"
    assert (listed in out) == bool(expected), out
    failed = f"test-sanitized: the sanitizers reported {others} times in 1 processes:"
    assert (failed in out) == bool(others), out


def test_the_expected_are_listed_by_test_and_the_others_printed_whole(tmp_path):
    write(tmp_path, "ctest", H5_TEST, "asan.norvanta_h5_reader.9165", HDF5_IN_HDF5)
    ctest = write(tmp_path, "ctest", SEAL_TEST, "asan.test_hebase_seal.77",
                  refused("0x10000000000000") + LEAK)
    pytest_part = write(tmp_path, "pytest", None, "ubsan.python3.12.9", UB)
    status, out = sort_reports(ctest, pytest_part, tmp_path / "absent")
    assert status == 1
    head, _, failed = out.partition("test-sanitized: the sanitizers reported")
    h5_folder = urllib.parse.quote(H5_TEST)
    seal_folder = urllib.parse.quote(SEAL_TEST)
    assert head.splitlines() == [
        "test-sanitized: 2 reports that tests provoke on purpose (expected, no failure):",
        f"  ctest {H5_TEST}: the HDF5 library crashes in the isolated reader on a fuzzed file",
        f"    {ctest}/{h5_folder}/asan.norvanta_h5_reader.9165",
        "    ERROR: AddressSanitizer: SEGV on unknown address 0x602000010000 "
        "(pc 0x7fae5a64e7b0 bp 0x000078000000 sp 0x7ffc2246a008 T0)",
        "    at " + IN_HDF5.splitlines()[0].strip(),
        f"  ctest {SEAL_TEST}: an allocation of 2^52 bytes is refused",
        f"    {ctest}/{seal_folder}/asan.test_hebase_seal.77",
        "    WARNING: AddressSanitizer failed to allocate 0x10000000000000 bytes",
    ]
    assert failed.startswith(" 2 times in 2 processes:\n")
    assert f"(test {SEAL_TEST})\n{LEAK}" in failed
    assert f"ubsan.python3.12.9 (outside any test)\n{UB}" in failed


def test_a_run_without_reports_passes(tmp_path):
    (tmp_path / "ctest").mkdir()
    assert sort_reports(tmp_path / "ctest") == (0, "")


@pytest.mark.parametrize("parallel", [[], ["-n", "2"]], ids=["one process", "two workers"])
def test_each_test_of_a_run_sends_its_processes_reports_to_its_folder(tmp_path, parallel):
    # The folder's name comes from the environment of the process that runs the test: the
    # workers of a parallel run inherit their controller's.
    (tmp_path / "test_seen.py").write_text(
        "import os\n"
        "def test_options(): open(os.environ['SEEN'], 'w').write(os.environ['UBSAN_OPTIONS'])\n")
    reports = tmp_path / "reports"
    env = {k: v for k, v in os.environ.items() if not k.startswith("NORVANTA_PYTEST_STATE")}
    env.update(NORVANTA_SANITIZER_REPORTS=str(reports), UBSAN_OPTIONS="halt_on_error=1",
               SEEN=str(tmp_path / "seen"),
               PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(__file__))] + sys.path))
    res = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "-p", "conftest", "--rootdir", str(tmp_path), *parallel,
                          str(tmp_path / "test_seen.py")],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    # ":" separates the options: the folder's name must not hold one.
    folder = reports / "test_seen.py%3A%3Atest_options"
    assert (tmp_path / "seen").read_text() == f"halt_on_error=1:log_path={folder}/ubsan"


def test_a_test_whose_name_passes_a_file_names_length_has_its_reports_named_by_it(tmp_path):
    # A parameter that is a sentence quotes to more than a file name holds; the worker
    # must run the test, and its reports must name the whole test.
    sentence = "a sentence of a parameter, " * 12
    (tmp_path / "test_long.py").write_text(
        "import os, pytest\n"
        f"@pytest.mark.parametrize('s', [{sentence!r}], ids=[{sentence!r}])\n"
        "def test_reports(s):\n"
        "    path = os.environ['UBSAN_OPTIONS'].rsplit('log_path=', 1)[1]\n"
        "    open(path + '.python3.12.7', 'w').write(" + repr(UB) + ")\n")
    reports = tmp_path / "reports"
    env = {k: v for k, v in os.environ.items() if not k.startswith("NORVANTA_PYTEST_STATE")}
    env.update(NORVANTA_SANITIZER_REPORTS=str(reports), UBSAN_OPTIONS="halt_on_error=1",
               PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(__file__))] + sys.path))
    res = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "-p", "conftest", "--rootdir", str(tmp_path),
                          str(tmp_path / "test_long.py")],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    status, out = sort_reports(reports)
    assert status == 1
    assert f"(test test_long.py::test_reports[{sentence}])\n{UB}" in out, out
