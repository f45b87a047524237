"""The memory a test may still take, as the heavy C++ tests see it
(tests/hebase/utils/TestHelpers.h): a heavy test skips, naming the limit, when its peak
and a margin are not available."""


def _number(path, key=None):
    try:
        words = open(path).read().split()
    except OSError:
        return None
    if key is not None:
        words = [words[i + 1] for i, w in enumerate(words[:-1]) if w == key][:1]
    try:
        return float(words[0]) if words else None
    except ValueError:  # cgroup v2's "max"
        return None


def cgroup_headroom_gb(self_cgroup="/proc/self/cgroup", root="/sys/fs/cgroup"):
    """What the memory cgroups of this process still let it take (limit less usage,
    inactive file cache counted as free) over its cgroup and the ancestors, or None:
    under a memory limit /proc/meminfo still shows the machine's memory."""
    least = None
    try:
        lines = open(self_cgroup).read().splitlines()
    except OSError:
        return None
    for line in lines:
        ident, controllers, path = (line.split(":", 2) + ["", ""])[:3]
        v2 = ident == "0" and not controllers
        if not v2 and "memory" not in controllers.split(","):
            continue
        base = root if v2 else root + "/memory"
        while True:
            d = base + ("" if path == "/" else path)
            limit = _number(d + ("/memory.max" if v2 else "/memory.limit_in_bytes"))
            usage = _number(d + ("/memory.current" if v2 else "/memory.usage_in_bytes"))
            if limit is not None and limit < 2**60 and usage is not None:
                cache = _number(d + "/memory.stat", "inactive_file" if v2 else "total_inactive_file")
                gb = max((limit - usage + (cache or 0)) / 2**30, 0.0)
                least = gb if least is None else min(least, gb)
            if path in ("", "/"):
                break
            path = path.rsplit("/", 1)[0] or "/"
    return least


def available_memory(meminfo="/proc/meminfo", **cgroup_files):
    """(GB available, which limit set it), as the heavy C++ tests see it."""
    have = (_number(meminfo, "MemAvailable:") or 0) / (1024 * 1024)
    cgroup = cgroup_headroom_gb(**cgroup_files)
    if cgroup is not None and cgroup < have:
        return cgroup, "the memory cgroup's limit less its usage"
    return have, "the machine's MemAvailable"


# What a heavy test leaves beside its peak for the rest of the machine, as the heavy
# C++ tests do: the kernel's estimate moves while other programs run.
MEMORY_MARGIN_GB = 1.0


def lack_of_memory(peak_gb, available=None):
    """Why a test that peaks at peak_gb cannot run here, or None."""
    have, limit = available or available_memory()
    if have >= peak_gb + MEMORY_MARGIN_GB:
        return None
    return (f"needs {peak_gb + MEMORY_MARGIN_GB:.1f} GB of available memory (a peak of "
            f"{peak_gb:.1f} GB and a margin of {MEMORY_MARGIN_GB:.1f} GB), {have:.1f} GB "
            f"available ({limit})")


def process_memory_gb(status="/proc/self/status"):
    """(resident, peak resident) of this process in GB, 0 where unknown."""
    return tuple((_number(status, key) or 0) / (1024 * 1024) for key in ("VmRSS:", "VmHWM:"))
