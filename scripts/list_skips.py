"""Lists the tests that were killed and those that skipped, and why, from the JUnit
reports of ctest (--output-junit) and pytest (--junitxml): the reasons would otherwise
stay in the logs, where a heavy test's "needs 14.0 GB ... 6.0 GB available" is easy to
miss, and a test that the kernel killed for memory leaves no reason at all.

A killed test is named with its signal (ctest's console output is the one place that
names it) and the memory figures it printed before it died (the heavy tests print what
they need and what is available, lines "memory: ..."); a killed pytest run with the test
it was running and the memory at that moment, from the state file that the Python tests
keep (tests/python/conftest.py). A run that wrote no report was stopped: it is said to
have been, never counted as "0 skipped".

Usage: list_skips.py [--ctest-junit ctest.xml ...] [--ctest-output ctest-console.txt ...]
                     [--pytest-junit pytest.xml [--pytest-status N] [--pytest-state state.txt]]...
                     [--title TEXT]
Each --pytest-junit names a pytest run; the --pytest-status and --pytest-state after it
are that run's.
"""
import argparse
import os
import re
import signal
import sys
import xml.etree.ElementTree as ET

# A gtest case that skipped prints "<file>:<line>: Skipped", then the reason, up to
# its "[  SKIPPED ]" line.
_GTEST_SKIP = re.compile(r"^[^\n]*:\d+: Skipped\n(.*?)^\[  SKIPPED \]", re.M | re.S)
# ctest's words for a test that a signal ended, in its list of failed tests
# ("  3 - Name (Subprocess killed)"); other signals it names as "SIGHUP" and so on.
_CTEST_SIGNALS = {"Subprocess killed": "SIGKILL", "Subprocess terminated": "SIGTERM",
                  "Subprocess aborted": "SIGABRT", "SEGFAULT": "SIGSEGV", "NUMERICAL": "SIGFPE",
                  "Bus error": "SIGBUS", "INTERRUPT": "SIGINT", "ILLEGAL": "SIGILL"}
_CTEST_FAILED = re.compile(r"^\s*\d+ - (.+) \(([^()]*)\)\s*$", re.M)


def signal_text(number_or_name):
    """'signal 9 (SIGKILL)' for 9 or "SIGKILL"."""
    try:
        sig = signal.Signals[number_or_name] if isinstance(number_or_name, str) \
            else signal.Signals(number_or_name)
        return f"signal {int(sig)} ({sig.name})"
    except (KeyError, ValueError):
        return f"signal {number_or_name}"


def read_junit(path):
    """The test cases of a JUnit report, or None when there is no readable report (the
    run that should have written it was stopped)."""
    try:
        return ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError):
        return None


def _output(case):
    out = case.find("system-out")
    return out.text or "" if out is not None else ""


def ctest_skips(cases):
    """(test, reason) for each test of a ctest report that skipped, in the report's order."""
    found = []
    for case in cases:
        skipped = case.find("skipped")
        if skipped is None and case.get("status") != "disabled":
            continue
        reasons = []
        for m in _GTEST_SKIP.finditer(_output(case)):
            reason = " ".join(m.group(1).split())
            if reason not in reasons:
                reasons.append(reason)
        found.append((case.get("name"), "; ".join(reasons) or "no reason given"))
    return found


def memory_lines(cases):
    """The "memory: " lines each test of a ctest report printed, by test."""
    return {case.get("name"): [line[len("memory: "):].strip()
                               for line in _output(case).splitlines()
                               if line.startswith("memory: ")] for case in cases}


def ctest_kills(console, memory):
    """(test, what killed it and the memory figures it printed) for each test that a
    signal ended, from ctest's console output, with the "memory: " lines of its report."""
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


def _relative(where):
    """pytest's report names files by absolute path: below the working directory, they
    read as the console's summary names them."""
    if os.path.isabs(where):
        rel = os.path.relpath(where)
        if not rel.startswith(".."):
            return rel
    return where


def pytest_skips(cases):
    """(where, count, reason) for each place that skipped tests, in the report's order;
    pytest words a skip "file:line: reason", and one place may skip many tests."""
    counts, order = {}, []
    for case in cases:
        skipped = case.find("skipped")
        if skipped is None:
            continue
        text = (skipped.text or "").strip() or skipped.get("message", "")
        m = re.match(r"^([^:]+(?::\d+)?): (.*)$", text, re.S)
        key = (_relative(m.group(1)), " ".join(m.group(2).split())) if m else (case.get("name"), text)
        if key not in counts:
            order.append(key)
        counts[key] = counts.get(key, 0) + 1
    return [(where, counts[(where, why)], why) for where, why in order]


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


def report(args):
    """The lines of the list, and the counts they give: {"killed": tests that a signal
    ended, or runs that ended without a report; "skipped": tests that skipped; "stopped":
    runs whose skips are not known, or not all known}."""
    killed, skipped = [], []
    counts = {"killed": 0, "skipped": 0, "stopped": 0}

    if args.ctest_junit:
        skips, memory, stopped = [], {}, []
        for path in args.ctest_junit:
            cases = read_junit(path)
            if cases is None:
                stopped.append(path)
                continue
            cases = list(cases)
            skips += ctest_skips(cases)
            memory.update(memory_lines(cases))
        console = "".join(_read(path) or "" for path in args.ctest_output)
        kills = ctest_kills(console, memory) if console else []
        if kills:
            killed.append(f"C++: {len(kills)} killed:")
            killed += [f"  {name}: {why}" for name, why in kills]
        skipped.append(f"C++: {len(skips)} skipped" + (
            f" before a ctest run was stopped (no report at {', '.join(stopped)})"
            if stopped else "") + (":" if skips else ""))
        skipped += [f"  {name}: {reason}" for name, reason in skips]
        counts["killed"] += len(kills)
        counts["skipped"] += len(skips)
        counts["stopped"] += len(stopped)

    if args.pytest_runs:
        count, places, ends = 0, {}, []
        for run in args.pytest_runs:
            cases = read_junit(run["junit"])
            if cases is None:
                state = read_state(_read(run["state"]) or "") if run.get("state") else {}
                ends.append(pytest_end(run.get("status"), state))
                continue
            for where, n, reason in pytest_skips(cases):
                places[(where, reason)] = places.get((where, reason), 0) + n
                count += n
        killed += [f"Python: {end}" for end in ends]
        if ends and count == 0:
            skipped += [f"Python: not known: {end}" for end in ends]
        else:
            skipped.append(f"Python: {count} skipped" + (
                f", and not known: {'; '.join(ends)}" if ends else "") + (":" if places else ""))
            skipped += [f"  {where}" + (f" ({n} tests)" if n > 1 else "") + f": {reason}"
                        for (where, reason), n in places.items()]
        counts["killed"] += len(ends)
        counts["stopped"] += len(ends)
        counts["skipped"] += count

    lines = []
    if killed:
        lines.append(f"Killed tests{args.title}:")
        lines += ["  " + s for s in killed]
    lines.append(f"Skipped tests{args.title}:")
    lines += ["  " + s for s in skipped]
    return lines, counts


class _PytestRun(argparse.Action):
    """--pytest-junit starts a run; --pytest-status and --pytest-state set the last one's."""

    def __call__(self, parser, namespace, value, option_string=None):
        runs = namespace.pytest_runs
        if self.dest == "junit":
            runs.append({"junit": value})
        elif not runs:
            parser.error(f"{option_string} comes after the --pytest-junit of its run")
        else:
            runs[-1][self.dest] = value


def parse_args(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest-junit", action="append", default=[])
    parser.add_argument("--ctest-output", action="append", default=[])
    parser.set_defaults(pytest_runs=[])
    parser.add_argument("--pytest-junit", dest="junit", action=_PytestRun)
    parser.add_argument("--pytest-status", dest="status", type=int, action=_PytestRun)
    parser.add_argument("--pytest-state", dest="state", action=_PytestRun)
    parser.add_argument("--title", default="")
    return parser.parse_args(argv)


def main(argv):
    lines, counts = report(parse_args(argv))
    print("\n".join(lines))
    return counts


if __name__ == "__main__":
    main(sys.argv[1:])
