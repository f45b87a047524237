"""Lists the tests that skipped and why, from ctest's LastTest.log and pytest's output
(run with -rs): the reasons would otherwise stay in the log, where a heavy test's
"needs 14.0 GB ... 6.0 GB available" is easy to miss.

Usage: list_skips.py [--ctest LastTest.log] [--pytest pytest-output.txt] [--title TEXT]
"""
import argparse
import re
import sys

# A gtest case that skipped prints "<file>:<line>: Skipped", then the reason, up to
# its "[  SKIPPED ]" line.
_GTEST_SKIP = re.compile(r"^[^\n]*:\d+: Skipped\n(.*?)^\[  SKIPPED \]", re.M | re.S)
_RECORD = re.compile(r"^\d+/\d+ Testing: (.*)$", re.M)


def ctest_skips(text):
    """(test, reason) for each test that ctest counted as skipped, in the log's order."""
    found = []
    starts = list(_RECORD.finditer(text))
    for i, start in enumerate(starts):
        record = text[start.end():starts[i + 1].start() if i + 1 < len(starts) else len(text)]
        if "Skip regular expression found" not in record and "\nTest Skipped." not in record:
            continue
        reasons = []
        for m in _GTEST_SKIP.finditer(record):
            reason = " ".join(m.group(1).split())
            if reason not in reasons:
                reasons.append(reason)
        found.append((start.group(1).strip(), "; ".join(reasons) or "no reason given"))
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


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest")
    parser.add_argument("--pytest")
    parser.add_argument("--title", default="")
    args = parser.parse_args(argv)
    sections = []
    for kind, path, parse in (("C++", args.ctest, ctest_skips),
                              ("Python", args.pytest, pytest_skips)):
        if not path:
            continue
        try:
            with open(path, errors="replace") as f:
                skips = parse(f.read())
        except OSError:
            sections.append(f"{kind}: no log at {path}")
            continue
        sections.append(f"{kind}: {len(skips)} skipped" + (":" if skips else ""))
        sections += [f"  {name}: {reason}" for name, reason in skips]
    print(f"Skipped tests{args.title}:")
    print("\n".join("  " + s for s in sections))


if __name__ == "__main__":
    main(sys.argv[1:])
