"""Work whose memory is known in advance is refused, naming the estimate and the limit,
before it is made: under `ulimit -v` an allocation of the Go runtime under lattigo that
fails ends the whole process, where a refusal lets the caller choose."""
import re
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import resource, sys
    import _pynorvanta_cppwrappers as m
    with open("/proc/self/status") as f:
        size_kb = next(int(l.split()[1]) for l in f if l.startswith("VmSize:"))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size_kb * 1024 + (1536 << 20), hard))
    req = m.HeConfigRequirement(16384, 10, 31, 20, 128)
    req.bootstrappable = True
    try:
        m.HeContext.create("Lattigo_CKKS", req)
    except RuntimeError as e:
        print(e)
        sys.exit(0)
    sys.exit(3)
""")


def test_keys_beyond_the_address_space_limit_are_refused_not_fatal(run_python):
    import _pynorvanta_cppwrappers as m
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    res = run_python(CHILD)
    assert res.returncode == 0, (res.returncode, res.stdout[-2000:], res.stderr[-2000:])
    assert re.fullmatch(r"The keys of this lattigo context \(relinearization, \d+ rotations, "
                        r"bootstrapping\) need about [\d.]+ GB \(\d+ bytes\), more than the "
                        r"[\d.]+ [GM]B available \(the address-space limit \(ulimit -v\) less the "
                        r"process's size\)\.\n", res.stdout), res.stdout
