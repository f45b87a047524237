"""The memory a test may still take, as the library's own checks and the heavy C++ tests
(tests/base/TestHelpers.h) read it, from the module: a heavy test skips, naming
the limit, when its peak and a margin are not available."""
import os
import time

import _pynorvanta_cppwrappers as m


def available_memory(**sources):
    """(GB available, which limit set it), by the library's memory budget: the lowest of
    the machine's MemAvailable, the memory cgroup's room and the address space left.
    Keyword arguments point the reads at other files (see m.available_memory)."""
    have, limit = m.available_memory(**sources)
    if have is None:
        return 0.0, "no figure of available memory"
    return have / 2**30, limit


# What a heavy test leaves beside its peak for the rest of the machine, as the heavy
# C++ tests do: the kernel's estimate moves while other programs run.
MEMORY_MARGIN_GB = 1.0


def memory_beside_gb():
    """What the tests running beside a heavy one may still take, in GB: the test command
    runs the heavy tests beside the light ones, naming in NORVANTA_TEST_MEMORY_BESIDE a
    file that holds the figure while the light ones run and 0 once they have ended. 0
    without that file."""
    try:
        with open(os.environ["NORVANTA_TEST_MEMORY_BESIDE"]) as f:
            return max(0.0, float(f.read().split()[0]))
    except (KeyError, OSError, ValueError, IndexError):
        return 0.0


def available_beside(peak_gb, available=available_memory, beside=memory_beside_gb,
                     sleep=time.sleep, period=1.0):
    """The available memory as available() gives it, once it also covers what the tests
    beside this one may still take, or once they have ended: a heavy test waits for them
    where they may take its memory."""
    have = available()
    said = False
    while (more := beside()) > 0 and lack_of_memory(peak_gb + more, have):
        if not said:
            print(f"waits for the tests beside it to end: needs a peak of {peak_gb:.1f} GB, "
                  f"they may take {more:.1f} GB more, {have[0]:.1f} GB available ({have[1]})",
                  flush=True)
            said = True
        sleep(period)
        have = available()
    return have


def lack_of_memory(peak_gb, available=None):
    """Why a test that peaks at peak_gb cannot run here, or None; without available, after
    waiting for the tests beside it where they may take its memory (available_beside)."""
    have, limit = available or available_beside(peak_gb)
    if have >= peak_gb + MEMORY_MARGIN_GB:
        return None
    return (f"needs {peak_gb + MEMORY_MARGIN_GB:.1f} GB of available memory (a peak of "
            f"{peak_gb:.1f} GB and a margin of {MEMORY_MARGIN_GB:.1f} GB), {have:.1f} GB "
            f"available ({limit})")


def _number(path, key):
    try:
        with open(path) as f:
            words = f.read().split()
    except OSError:
        return None
    found = [words[i + 1] for i, w in enumerate(words[:-1]) if w == key][:1]
    return float(found[0]) if found else None


def process_memory_gb(status="/proc/self/status"):
    """(resident, peak resident) of this process in GB, 0 where unknown."""
    return tuple((_number(status, key) or 0) / (1024 * 1024) for key in ("VmRSS:", "VmHWM:"))


def address_space_limits_unusable():
    """Why an address-space limit cannot be set on a process here, or None: the address
    sanitizer reserves terabytes of shadow memory as a process starts, which no limit
    lets it map ("ReserveShadowMemoryRange failed")."""
    try:
        with open("/proc/self/maps") as f:
            maps = f.read()
    except OSError:
        maps = ""
    if "libasan" in maps or "libasan" in os.environ.get("LD_PRELOAD", ""):
        return ("the address sanitizer is loaded: it cannot map its shadow memory under an "
                "address-space limit")
    return None
