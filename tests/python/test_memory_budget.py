"""Work whose memory is known in advance is refused, naming the estimate and the limit,
before it is made: under `ulimit -v` an allocation of the Go runtime under lattigo that
fails ends the whole process, where a refusal lets the caller choose."""
import os
import re
import resource
import subprocess
import sys
import textwrap

import pytest

import _pynorvanta_cppwrappers as m
from available_memory import address_space_limits_unusable

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = textwrap.dedent("""
    import resource, sys
    import _pynorvanta_cppwrappers as m
    backend = {backend!r}
    # A runtime that the backend starts at its first call (the Go runtime under lattigo)
    # reserves its own first.
    m.HeContext.create(backend, m.HeConfigRequirement(4096, 3, 30, 3))
    with open("/proc/self/status") as f:
        size_kb = next(int(l.split()[1]) for l in f if l.startswith("VmSize:"))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size_kb * 1024 + (1536 << 20), hard))
    req = m.HeConfigRequirement(16384, 10, 31, 20, 128)
    req.bootstrappable = backend == "Lattigo_CKKS"
    try:
        m.HeContext.create(backend, req)
    except MemoryError as e:
        print(e)
        sys.exit(0)
    sys.exit(3)
""")


@pytest.mark.parametrize("backend, name", [("Lattigo_CKKS", "lattigo"), ("SEAL_CKKS", "SEAL"),
                                           ("OpenFHE_CKKS", "OpenFHE")])
def test_keys_beyond_the_address_space_limit_are_refused_not_fatal(run_python, backend, name):
    """A MemoryError on every backend alike: SEAL's and OpenFHE's were a RuntimeError."""
    if not m.HeContext.is_registered_context(backend):
        pytest.skip(f"{backend} is not in the build")
    res = run_python(CHILD.format(backend=backend))
    assert res.returncode == 0, (res.returncode, res.stdout[-2000:], res.stderr[-2000:])
    assert re.fullmatch(rf"The keys of this {name} context \(relinearization, \d+ rotations"
                        r"(, bootstrapping)?\) need about [\d.]+ GB \(\d+ bytes\), more than "
                        r"the [\d.]+ [GM]B available \(the address-space limit \(ulimit -v\) "
                        r"less the process's size\)\.\n", res.stdout), res.stdout


def _run_limited(code, address_space, env_extra=None, timeout=600):
    """Runs code in a fresh interpreter whose address space is limited from its start,
    as `ulimit -v` limits it."""
    if address_space != resource.RLIM_INFINITY and address_space_limits_unusable():
        pytest.skip(address_space_limits_unusable())
    def limit():
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space, hard))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, timeout=timeout,
                          capture_output=True, text=True, preexec_fn=limit)


REFUSAL = (r"need about [\d.]+ [MG]B \(\d+ bytes\), more than the [\d.]+ [MG]B available "
           r"\(the address-space limit \(ulimit -v\) less the process's size\)\.")


def test_the_import_fits_in_one_gigabyte_of_address_space():
    """The Go runtime under lattigo and OpenBLAS's thread pool start at their first use:
    started at import, the runtime's reservation ended every import under 1 GB ("fatal
    error: failed to reserve page summary memory"). Used under that limit, lattigo is
    refused with the runtime's estimate; the simulator runs."""
    res = _run_limited("""
        import _pynorvanta_cppwrappers as m
        status = dict(l.split(":", 1) for l in open("/proc/self/status"))
        print(int(status["VmSize"].split()[0]) >> 10, int(status["Threads"]))
        he = m.MockupContext()
        he.init(m.HeConfigRequirement.insecure(1024, 3, 30, 10))
        if hasattr(m, "LattigoContext"):
            try:
                m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement(4096, 3, 30, 3))
            except MemoryError as e:
                print(e)
        """, 1 << 30)
    assert res.returncode == 0, res.stderr[-3000:]
    lines = res.stdout.splitlines()
    size_mb, threads = map(int, lines[0].split())
    assert size_mb < 256 and threads == 1, lines[0]
    if hasattr(m, "LattigoContext"):
        assert re.fullmatch(r"The Go runtime under the lattigo backend and its threads " + REFUSAL,
                            lines[1]), lines[1:]


LOGISTIC_REGRESSION = """
    plain = logistic_regression()
    x = np.random.default_rng(1).uniform(-1, 1, (16, 4))
"""
# One split on diabetes' "sex" column, its comparisons mapped by the feature's range.
XGBOOST = """
    data = os.path.join(HERE, "..", "ai", "decision_tree", "data")
    hp = m.PlainModelHyperParams()
    hp.grep, hp.frep = 3, 1
    hp.feature_ranges = [(-0.05, 0.06)]
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(data, "diabetes_sex_stump.json")])
    x = np.loadtxt(os.path.join(data, "diabetes_sex_stump_x.csv"), delimiter=",")[:-1, None]
"""


@pytest.mark.parametrize("model", [LOGISTIC_REGRESSION, XGBOOST], ids=["logistic", "xgboost"])
def test_a_predict_on_lattigo_under_two_gigabytes_gives_a_result_or_a_refusal(model):
    """Under `ulimit -v` 2 GB a logistic regression aborted in a thread's start ("cannot
    allocate memory for thread-local data: ABORT"), and an xgboost model in Go or in
    `pthread_create`: now each gives the plain model's outputs, or a sentence."""
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    res = _run_limited(f"""
        import os, sys
        HERE = {HERE!r}
        sys.path.insert(0, HERE)
        import numpy as np
        import _pynorvanta_cppwrappers as m
        from he_models import logistic_regression, requirements
        {textwrap.indent(textwrap.dedent(model), " " * 8).strip()}
        import warnings
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                profile = m.HeModel.compile(plain, requirements(batch=len(x)))
            if profile is None:
                # compile's own refusal: no profile fits, said in a MemoryWarning.
                said = [str(w.message) for w in caught if w.category is m.MemoryWarning]
                print("compile-refused", said[-1] if said else "no MemoryWarning")
                sys.exit(0)
            he = m.HeModel.create_context(profile)
            model = plain.get_empty_he_model(he)
            model.encode_encrypt(plain, profile)
            enc = model.create_model_io_encoder()
            data, out = m.EncryptedData(he), m.EncryptedData(he)
            enc.encode_encrypt(data, [x])
            model.predict(out, data)
            got = np.ravel(enc.decrypt_decode_output(out))
            want = np.ravel(plain.predict([x])[0])
            print("result", np.max(np.abs(got - want)))
        except MemoryError as e:
            print("refused", e)
        """, 2 << 30)
    assert res.returncode == 0, res.stderr[-3000:]
    kind, rest = res.stdout.strip().splitlines()[-1].split(" ", 1)
    if kind == "result":
        assert float(rest) < 1e-3, res.stdout
    elif kind == "compile-refused":
        # lattigo's peak address space, with its heap's arena and guard band, against the
        # address space left.
        assert re.match(r"no profile fits the memory: the estimated peak address space of the "
                        r"nearest feasible profile, [\d.]+ [MG]B \(\d+ bytes\), is above the "
                        r"memory available \(the address-space limit", rest), res.stdout
    else:
        assert kind == "refused" and re.search(REFUSAL + "$", rest), res.stdout


def test_lattigo_contexts_of_8192_slots_under_two_gigabytes_work_or_are_refused():
    """Under `ulimit -v` 2 GB such a context ended the process in Go's "fatal error: out
    of memory" once in four: the keys' estimate now leaves the runtime's guard band free,
    and the runtime's own reservation is estimated before it starts. The limit, 2.25 GB,
    leaves as little beside the runtime's start (and its band) as 2 GB did before the
    band: a machine of many cores, whose runtime starts more threads, may refuse it."""
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    res = _run_limited("""
        import numpy  # its own thread pool starts first: the budget sees it
        import _pynorvanta_cppwrappers as m
        for depth, fraction, integer in ((3, 30, 3), (5, 30, 10), (8, 34, 10), (9, 30, 10)):
            try:
                he = m.HeContext.create("Lattigo_CKKS",
                                        m.HeConfigRequirement(8192, depth, fraction, integer))
                enc = m.Encoder(he)
                x = enc.encode_encrypt([0.5] * 8192)
                x.multiply(x)
                x.rotate(1)
                print("made", round(enc.decrypt_decode_double(x)[0], 3))
            except MemoryError as e:
                print(e)
        """, 9 << 28)
    assert res.returncode == 0, res.stderr[-3000:]
    lines = res.stdout.splitlines()
    assert len(lines) == 4, lines
    for line in lines:
        # Refused before the runtime starts, before its rings are built, before its keys
        # are, or where a call would leave less than the runtime's guard band free.
        assert line == "made 0.25" or re.fullmatch(
            r"The (keys of this lattigo context \(relinearization, \d+ rotations\)|rings of "
            r"lattigo parameters of degree 2\^\d+ with \d+ primes|Go runtime under the "
            r"lattigo backend and its threads|heap arena, thread and buffers that the Go "
            r"runtime under the lattigo backend may map during its next call) " + REFUSAL,
            line), line


@pytest.mark.parametrize("name, value, refused", [
    ("GOMEMLIMIT", "12 GB", True),
    ("GOMEMLIMIT", "8G", True),
    ("GOMEMLIMIT", "8GiB", False),
    ("GOMEMLIMIT", "off", False),
    ("GOGC", "abc", True),
    ("GOGC", "50%", True),
    ("GOGC", "50", False),
    ("GOGC", "", False),
])
def test_go_settings_the_runtime_cannot_read_are_refused_by_name(name, value, refused):
    """A GOMEMLIMIT that the Go runtime cannot parse ended the process at import; a GOGC
    that it cannot parse silently dropped the library's bound. Both are refused by name
    at the first lattigo call; the import and the other backends are untouched."""
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    res = _run_limited("""
        import _pynorvanta_cppwrappers as m
        he = m.MockupContext()
        he.init(m.HeConfigRequirement.insecure(1024, 3, 30, 10))
        for _ in range(2):  # a refusal loads nothing, and refuses again
            try:
                m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement(4096, 3, 30, 3))
                print("made")
            except RuntimeError as e:
                print(e)
        """, resource.RLIM_INFINITY, {name: value})
    assert res.returncode == 0, res.stderr[-3000:]
    lines = res.stdout.splitlines()
    if refused:
        assert lines[0] == lines[1], lines
        assert lines[0].startswith(f'The environment\'s {name}="{value}" is not a '), lines
        assert lines[0].endswith("or off, or unset it."), lines
    else:
        assert lines == ["made", "made"], (lines, res.stderr[-3000:])


def test_an_encryption_that_runs_out_in_its_threads_names_the_work(run_python):
    """An allocation that fails on a thread of the encryption's parallel loop reached
    Python as a bare "std::bad_alloc": now as a MemoryError that says what ran out. The
    limit leaves half of what the ciphertexts take (256 MB) beside the plaintext tiles."""
    why = address_space_limits_unusable()
    if why:
        pytest.skip(why)
    res = run_python(textwrap.dedent("""
        import resource
        import numpy as np
        import _pynorvanta_cppwrappers as m
        he = m.MockupContext()
        he.init(m.HeConfigRequirement.insecure(16384, 10, 40, 10))
        enc = m.TTEncoder(he)
        plain = enc.encode(m.TTShape([128, 128]), np.zeros((4096, 4096)))
        out = m.CTileTensor(he)
        size = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")][0]
        resource.setrlimit(resource.RLIMIT_AS, ((size << 10) + (128 << 20),) * 2)
        try:
            enc.encrypt(out, plain)
            print("encrypted")
        except MemoryError as e:
            print(e)
        """))
    assert res.returncode == 0, res.stderr[-3000:]
    assert res.stdout.startswith("The encryption of 1024 tiles ran out of memory (the "
                                 "address-space limit"), res.stdout
