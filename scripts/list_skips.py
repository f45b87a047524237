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
import glob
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


_GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)$")
_GTEST_CASE_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(\d+ ms\)$")
_GTEST_CASE_ENDED = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+) \(\d+ ms\)$")
_GTEST_SUITE_ENDED = re.compile(r"^\[----------\] \d+ tests? from \S+ \(\d+ ms total\)$")


def gtest_skipped_cases(output):
    """(case, reason) for each gtest case that skipped in one program's output: a ctest
    test runs one case or a whole suite. A skip in a suite's set-up skips all its cases,
    and gtest prints its reason once, before them."""
    found, suite_reason, case_reason, in_case, reason_lines = [], None, None, False, None
    for line in output.splitlines():
        if reason_lines is not None:
            if not line.startswith("["):
                reason_lines.append(line)
                continue
            reason = " ".join(" ".join(reason_lines).split()) or None
            if in_case:
                case_reason = reason
            else:
                suite_reason = reason
            reason_lines = None
        if _GTEST_RUN.match(line):
            in_case, case_reason = True, None
        elif re.search(r":\d+: Skipped$", line):
            reason_lines = []
        elif m := _GTEST_CASE_SKIPPED.match(line):
            found.append((m.group(1), case_reason or suite_reason or "no reason given"))
            in_case = False
        elif _GTEST_CASE_ENDED.match(line):
            in_case = False
        elif _GTEST_SUITE_ENDED.match(line):
            suite_reason = None
    return found


def ctest_skips(cases):
    """(test, count, reason) for the skipped tests of a ctest report, in the report's
    order: the gtest cases that skipped, also within a ctest test (a whole suite) that
    passed, one line for the cases of one ctest test that skipped for one reason, named
    by the case where it is one and by the ctest test where they are several; and each
    ctest test that skipped with no gtest case to name."""
    found = []
    for case in cases:
        out = _output(case)
        gtest = gtest_skipped_cases(out)
        if gtest:
            by_reason = {}
            for name, reason in gtest:
                by_reason.setdefault(reason, []).append(name)
            for reason, names in by_reason.items():
                found.append((names[0] if len(names) == 1 else case.get("name"), len(names), reason))
            continue
        skipped = case.find("skipped")
        if skipped is None and case.get("status") != "disabled":
            continue
        reasons = []
        for m in _GTEST_SKIP.finditer(out):
            reason = " ".join(m.group(1).split())
            if reason not in reasons:
                reasons.append(reason)
        found.append((case.get("name"), 1, "; ".join(reasons) or "no reason given"))
    return found


def running_cases(cases):
    """The gtest case that each test of a ctest report was running when its output
    ended, where one had started and not ended: the case a killed suite was in."""
    running = {}
    for case in cases:
        current = None
        for line in _output(case).splitlines():
            if m := _GTEST_RUN.match(line):
                current = m.group(1)
            elif _GTEST_CASE_ENDED.match(line):
                current = None
        if current:
            running[case.get("name")] = current
    return running


def memory_lines(cases):
    """The "memory: " lines each test of a ctest report printed, by test."""
    return {case.get("name"): [line[len("memory: "):].strip()
                               for line in _output(case).splitlines()
                               if line.startswith("memory: ")] for case in cases}


def ctest_kills(console, memory, running=None):
    """(test, what killed it and the memory figures it printed) for each test that a
    signal ended, from ctest's console output, with the "memory: " lines of its report
    and, for a test of several gtest cases, the case it was in."""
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
        if (running or {}).get(name) and running[name] != name:
            text += f" during {running[name]}"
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


def _during(state):
    """What a state file says its run was doing: the test, its number, its need and the
    memory figures of that moment."""
    text = ""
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


def pytest_end(status, states):
    """What ended a pytest run without its summary: its signal (a shell's status
    128 + n), and for each of its processes (one, or each worker of a parallel run) the
    test it was in and the memory figures of that moment."""
    if status is not None and status > 128:
        text = f"the run was killed by {signal_text(status - 128)}"
    elif status is not None:
        text = f"the run ended with status {status} before its summary"
    else:
        text = "the run ended before its summary"
    if len(states) <= 1:
        return text + "".join(_during(state) for state in states.values())
    return text + "".join(f"; {worker}:{_during(state) or ' no test'}"
                          for worker, state in sorted(states.items()))


# pytest-xdist's words for a test whose worker died under it; it starts another worker.
_XDIST_CRASH = re.compile(r"worker '([^']+)' crashed while running '([^']+)'")


def worker_states(path):
    """The state files of a pytest run, by worker: the run's own file (path), and in a
    parallel run one beside it for each worker, path's name with "-<worker>" before its
    extension (tests/python/conftest.py)."""
    states = {}
    if not path:
        return states
    text = _read(path)
    if text is not None:
        states["main"] = read_state(text)
    stem, ext = os.path.splitext(path)
    for name in sorted(glob.glob(glob.escape(stem) + "-gw*" + glob.escape(ext))):
        worker = name[len(stem) + 1:len(name) - len(ext)]
        states[worker] = read_state(_read(name) or "")
    return states


def pytest_crashes(cases, states):
    """(test, what is known of its end) for each test of a parallel run whose worker died
    under it, once per test however often it was tried again."""
    found = []
    for case in cases:
        for element in list(case.findall("error")) + list(case.findall("failure")):
            m = _XDIST_CRASH.search(element.text or element.get("message", ""))
            if not m:
                continue
            worker, test = m.groups()
            state = states.get(worker, {})
            text = f"its worker {worker} died under it"
            if state.get("test") == test:
                text += _during({k: v for k, v in state.items() if k != "test" and k != "number"})
            if not any(t == test for t, _ in found):
                found.append((test, text))
    return found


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
        skips, memory, running, stopped = [], {}, {}, []
        for path in args.ctest_junit:
            cases = read_junit(path)
            if cases is None:
                stopped.append(path)
                continue
            cases = list(cases)
            skips += ctest_skips(cases)
            memory.update(memory_lines(cases))
            running.update(running_cases(cases))
        console = "".join(_read(path) or "" for path in args.ctest_output)
        kills = ctest_kills(console, memory, running) if console else []
        if kills:
            killed.append(f"C++: {len(kills)} killed:")
            killed += [f"  {name}: {why}" for name, why in kills]
        count = sum(n for _, n, _ in skips)
        skipped.append(f"C++: {count} skipped" + (
            f" before a ctest run was stopped (no report at {', '.join(stopped)})"
            if stopped else "") + (":" if skips else ""))
        skipped += [f"  {name}" + (f" ({n} tests)" if n > 1 else "") + f": {reason}"
                    for name, n, reason in skips]
        counts["killed"] += len(kills)
        counts["skipped"] += count
        counts["stopped"] += len(stopped)

    if args.pytest_runs:
        count, places, ends, crashes = 0, {}, [], []
        for run in args.pytest_runs:
            states = worker_states(run.get("state"))
            cases = read_junit(run["junit"])
            if cases is None:
                ends.append(pytest_end(run.get("status"), states))
                continue
            cases = list(cases)
            crashes += pytest_crashes(cases, states)
            for where, n, reason in pytest_skips(cases):
                places[(where, reason)] = places.get((where, reason), 0) + n
                count += n
        killed += [f"Python: {end}" for end in ends]
        if crashes:
            killed.append(f"Python: {len(crashes)} killed:")
            killed += [f"  {test}: {why}" for test, why in crashes]
        if ends and count == 0:
            skipped += [f"Python: not known: {end}" for end in ends]
        else:
            skipped.append(f"Python: {count} skipped" + (
                f", and not known: {'; '.join(ends)}" if ends else "") + (":" if places else ""))
            skipped += [f"  {where}" + (f" ({n} tests)" if n > 1 else "") + f": {reason}"
                        for (where, reason), n in places.items()]
        counts["killed"] += len(ends) + len(crashes)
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
