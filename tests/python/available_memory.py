"""The memory a test may still take, as the library's own checks and the heavy C++ tests
(tests/base/TestHelpers.h) read it, from the module: a heavy test skips, naming
the limit, when its peak and a margin are not available."""
import contextlib
import fcntl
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


def heavy_ledger():
    """The folder where the long run's heavy tests keep their peaks while they run, or
    None: the test command runs pytest's heavy tests and ctest's in two lanes at once,
    naming it in NORVANTA_TEST_HEAVY_LEDGER; each test keeps its declared peak there, in
    a file named after its process, as the heavy C++ tests do (tests/base/TestHelpers.h)."""
    return os.environ.get("NORVANTA_TEST_HEAVY_LEDGER") or None


def other_heavy_gb(folder):
    """The peaks, in GB, of the heavy tests of other processes that still run, as the
    ledger in folder holds them."""
    try:
        names = os.listdir(folder)
    except OSError:
        return 0.0
    total = 0.0
    for name in names:
        try:
            pid = int(name[:-len(".gb")]) if name.endswith(".gb") else 0
        except ValueError:
            continue
        if pid <= 0 or pid == os.getpid():
            continue
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            continue
        except PermissionError:
            pass
        try:
            with open(os.path.join(folder, name)) as f:
                total += max(0.0, float(f.read().split()[0]))
        except (OSError, ValueError, IndexError):
            pass
    return total


def memory_beside_gb():
    """What the tests running beside a heavy one may still take, in GB: the test command
    runs the heavy tests beside the light ones, naming in NORVANTA_TEST_MEMORY_BESIDE a
    file that holds the figure while the light ones run and 0 once they have ended; to it
    come the peaks of the other lane's heavy tests that still run (heavy_ledger). 0
    without either."""
    folder = heavy_ledger()
    others = other_heavy_gb(folder) if folder else 0.0
    try:
        with open(os.environ["NORVANTA_TEST_MEMORY_BESIDE"]) as f:
            return max(0.0, float(f.read().split()[0])) + others
    except (KeyError, OSError, ValueError, IndexError):
        return others


@contextlib.contextmanager
def _ledger_lock(folder):
    """The ledger's lock while the block runs: a test's last check and its entry are one
    step, so that two tests that start at once do not both count the same memory."""
    if not folder:
        yield
        return
    fd = os.open(os.path.join(folder, "lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _entry(folder):
    return os.path.join(folder, f"{os.getpid()}.gb")


def available_beside(peak_gb, available=available_memory, beside=memory_beside_gb,
                     sleep=time.sleep, period=1.0, reserve=False):
    """The available memory as available() gives it, once it also covers what the tests
    beside this one may still take, or once they have ended: a heavy test waits for them
    where they may take its memory. With reserve, where the memory covers peak_gb, the
    test's peak goes into the heavy tests' ledger (release_heavy takes it out)."""
    have = available()
    said = False
    folder = heavy_ledger() if reserve else None
    while True:
        with _ledger_lock(folder):
            more = beside()
            if not more > 0 or not lack_of_memory(peak_gb + more, have):
                if folder and not lack_of_memory(peak_gb, have):
                    with open(_entry(folder), "w") as f:
                        f.write(f"{peak_gb}\n")
                return have
        if not said:
            print(f"waits for the tests beside it to end: needs a peak of {peak_gb:.1f} GB, "
                  f"they may take {more:.1f} GB more, {have[0]:.1f} GB available ({have[1]})",
                  flush=True)
            said = True
        sleep(period)
        have = available()


def release_heavy():
    """Takes this process's heavy test out of the ledger, once it has ended."""
    folder = heavy_ledger()
    if folder:
        with contextlib.suppress(OSError):
            os.remove(_entry(folder))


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
