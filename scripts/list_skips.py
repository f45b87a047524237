"""Lists the tests that were killed and those that skipped, and why, from ctest's
LastTest.log and console output and pytest's output (run with -rs): the reasons would
otherwise stay in the logs, where a heavy test's "needs 14.0 GB ... 6.0 GB available" is
easy to miss, and a test that the kernel killed for memory leaves no reason at all.

A killed test is named with its signal and the memory figures it printed before it died
(the heavy tests print what they need and what is available, lines "memory: ..."); a
killed pytest run with the test it was running and the memory at that moment, from the
state file that the Python tests keep (tests/python/conftest.py). A run that ended
before its summary is said to have done so, never counted as "0 skipped".

Usage: list_skips.py [--ctest LastTest.log] [--ctest-output ctest-console.txt]
                     [--pytest pytest-output.txt] [--pytest-status N]
                     [--pytest-state state.txt] [--title TEXT]
"""
import argparse
import re
import signal
import sys

# A gtest case that skipped prints "<file>:<line>: Skipped", then the reason, up to
# its "[  SKIPPED ]" line.
_GTEST_SKIP = re.compile(r"^[^\n]*:\d+: Skipped\n(.*?)^\[  SKIPPED \]", re.M | re.S)
_RECORD = re.compile(r"^\d+/\d+ Testing: (.*)$", re.M)
# ctest's words for a test that a signal ended, in its list of failed tests
# ("  3 - Name (Subprocess killed)"); other signals it names as "SIGHUP" and so on.
_CTEST_SIGNALS = {"Subprocess killed": "SIGKILL", "Subprocess terminated": "SIGTERM",
                  "Subprocess aborted": "SIGABRT", "SEGFAULT": "SIGSEGV", "NUMERICAL": "SIGFPE",
                  "Bus error": "SIGBUS", "INTERRUPT": "SIGINT", "ILLEGAL": "SIGILL"}
_CTEST_FAILED = re.compile(r"^\s*\d+ - (.+) \(([^()]*)\)\s*$", re.M)
# pytest's closing line: "1 failed, 902 passed, 24 skipped in 277.18s (0:04:37)".
_PYTEST_SUMMARY = re.compile(r"\bin [\d.]+s( \(\d+:\d\d:\d\d\))?\s*=*\s*$", re.M)


def signal_text(number_or_name):
    """'signal 9 (SIGKILL)' for 9 or "SIGKILL"."""
    try:
        sig = signal.Signals[number_or_name] if isinstance(number_or_name, str) \
            else signal.Signals(number_or_name)
        return f"signal {int(sig)} ({sig.name})"
    except (KeyError, ValueError):
        return f"signal {number_or_name}"


def _records(text):
    """(name, record text) of each test in ctest's LastTest.log."""
    starts = list(_RECORD.finditer(text))
    for i, start in enumerate(starts):
        end = starts[i + 1].start() if i + 1 < len(starts) else len(text)
        yield start.group(1).strip(), text[start.end():end]


def ctest_skips(text):
    """(test, reason) for each test that ctest counted as skipped, in the log's order."""
    found = []
    for name, record in _records(text):
        if "Skip regular expression found" not in record and "\nTest Skipped." not in record:
            continue
        reasons = []
        for m in _GTEST_SKIP.finditer(record):
            reason = " ".join(m.group(1).split())
            if reason not in reasons:
                reasons.append(reason)
        found.append((name, "; ".join(reasons) or "no reason given"))
    return found


def ctest_kills(console, log=""):
    """(test, what killed it and the memory figures it printed) for each test that a
    signal ended, from ctest's console output, with the "memory: " lines of its
    record in LastTest.log."""
    memory = {name: [line[len("memory: "):].strip() for line in record.splitlines()
                     if line.startswith("memory: ")]
              for name, record in _records(log)}
    found = []
    for m in _CTEST_FAILED.finditer(console):
        name, why = m.group(1).strip(), m.group(2)
        if why in _CTEST_SIGNALS:
            sig = _CTEST_SIGNALS[why]
        elif re.fullmatch(r"SIG[A-Z0-9]+", why):
            sig = why
        else:
            continue
        text = f"killed by {signal_text(sig)}"
        figures = memory.get(name, [])
        if figures:
            text += f"; at its start it printed: {figures[0]}"
            if len(figures) > 1:
                text += f"; its last memory line: {figures[-1]}"
        else:
            text += "; it printed no memory figures"
        if (name, text) not in found:
            found.append((name, text))
    return found


def pytest_skips(text):
    """(where, reason) from pytest's short summary ("SKIPPED [n] file:line: reason")."""
    found = []
    for line in text.splitlines():
        m = re.match(r"^SKIPPED \[(\d+)\] ([^:]+(?::\d+)?): (.*)$", line)
        if m:
            count = int(m.group(1))
            where = m.group(2) + (f" ({count} tests)" if count > 1 else "")
            found.append((where, m.group(3)))
    return found


def read_state(text):
    """The "key: value" lines of the state file that the Python tests keep."""
    state = {}
    for line in text.splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            state[key.strip()] = value.strip()
    return state


def pytest_end(status, state):
    """What ended a pytest run without its summary: its signal (a shell's status
    128 + n), the test it was in and the memory figures of that moment."""
    if status is not None and status > 128:
        text = f"the run was killed by {signal_text(status - 128)}"
    elif status is not None:
        text = f"the run ended with status {status} before its summary"
    else:
        text = "the run ended before its summary"
    if state.get("test"):
        text += f" during {state['test']}"
        if state.get("number"):
            text += f" (test {state['number']})"
    if state.get("needs"):
        text += f"; the test needs {state['needs']}"
    if state.get("available"):
        text += f"; then {state['available']} available"
        if state.get("limit"):
            text += f" ({state['limit']})"
    if state.get("held"):
        text += f"; the run held {state['held']}"
    return text


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return None


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest")
    parser.add_argument("--ctest-output")
    parser.add_argument("--pytest")
    parser.add_argument("--pytest-status", type=int)
    parser.add_argument("--pytest-state")
    parser.add_argument("--title", default="")
    args = parser.parse_args(argv)
    killed, skipped = [], []

    if args.ctest:
        log = _read(args.ctest)
        if log is None:
            skipped.append(f"C++: no log at {args.ctest}")
        else:
            console = _read(args.ctest_output) if args.ctest_output else None
            kills = ctest_kills(console, log) if console else []
            if kills:
                killed.append(f"C++: {len(kills)} killed:")
                killed += [f"  {name}: {why}" for name, why in kills]
            skips = ctest_skips(log)
            # Each ctest run of the log closes with "End testing:" unless it was stopped.
            short = log.count("End testing:") < log.count("Start testing:")
            skipped.append(f"C++: {len(skips)} skipped" + (
                " before a ctest run was stopped (its log has no end)" if short else "")
                + (":" if skips else ""))
            skipped += [f"  {name}: {reason}" for name, reason in skips]

    if args.pytest:
        out = _read(args.pytest)
        if out is None:
            skipped.append(f"Python: no log at {args.pytest}")
        elif _PYTEST_SUMMARY.search(out) is None:
            state = read_state(_read(args.pytest_state) or "") if args.pytest_state else {}
            end = pytest_end(args.pytest_status, state)
            killed.append(f"Python: {end}")
            skipped.append(f"Python: not known: {end}")
        else:
            skips = pytest_skips(out)
            skipped.append(f"Python: {len(skips)} skipped" + (":" if skips else ""))
            skipped += [f"  {where}: {reason}" for where, reason in skips]

    if killed:
        print(f"Killed tests{args.title}:")
        print("\n".join("  " + s for s in killed))
    print(f"Skipped tests{args.title}:")
    print("\n".join("  " + s for s in skipped))


if __name__ == "__main__":
    main(sys.argv[1:])
