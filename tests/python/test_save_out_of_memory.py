"""A save that runs out of memory says so, with the size it had reached, instead of
blaming the stream."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = textwrap.dedent("""
    import resource
    import numpy as np
    import _pynorvanta_cppwrappers as m
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(1 << 14, 3, 30, 10))
    x = m.TTEncoder(he).encode_encrypt(m.TTShape([1, 1 << 14]), np.zeros((64, 1 << 14)))
    whole = len(x.save_to_buffer())
    with open("/proc/self/status") as f:
        size_kb = next(int(l.split()[1]) for l in f if l.startswith("VmSize:"))
    # Room for the saved object's first half, not for its whole, twice over, as the
    # buffer grows and is copied into a bytes object.
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size_kb * 1024 + whole + whole // 2, hard))
    try:
        x.save_to_buffer()
    except MemoryError as e:
        print(whole, e)
    else:
        print(whole, "saved")
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="under the sanitizers an address-space limit leaves no room for "
                           "their shadow memory")
def test_save_to_buffer_out_of_memory_raises_memory_error_with_the_size():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                          timeout=300, cwd=HERE)
    assert done.returncode == 0, done.stderr
    whole, said = done.stdout.split(" ", 1)
    assert said.startswith("save_to_buffer ran out of memory "), done.stdout
    # The size it names is in bytes and in MB, at most the object's whole size.
    reached = int(said.split(" bytes (")[0].split()[-1])
    assert 0 < reached <= int(whole), said
    assert f"({(reached + (1 << 20) - 1) >> 20} MB)" in said
    assert said.rstrip().endswith("save_to_file writes the object without holding it in memory")
