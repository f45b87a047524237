"""Memory that a dropped object left to a runtime's heap (Go's under lattigo) or to a pool
(SEAL's) is the next work's: the budget counts it as available, after a collection
before it would refuse, so the same work succeeds twice in a row under one address-space
limit. SEAL's loads count their copies and refuse, naming the object, the file and the
size, with a MemoryError.

Each case runs in an interpreter of its own, which limits its address space (as `ulimit
-v` does) once the first round of the work is done and dropped: the limit leaves less
room than the work needs afresh, and as much as the heap kept of it."""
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

# Sets the address-space limit to the process's size now and `room` bytes more. One
# OpenMP thread: the stacks and arenas of threads yet to start count as taken under a
# limit, and would leave nothing of a room this small.
PRELUDE = textwrap.dedent("""
    import gc, os, resource, sys
    sys.path.insert(0, {here!r})
    import _pynorvanta_cppwrappers as m

    def limit_to_size_and(room):
        gc.collect()
        with open("/proc/self/status") as f:
            size_kb = next(int(l.split()[1]) for l in f if l.startswith("VmSize:"))
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size_kb * 1024 + room, hard))
""")


def _run(code):
    lack = address_space_limits_unusable()
    if lack:
        pytest.skip(lack)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               OMP_NUM_THREADS="1")
    return subprocess.run([sys.executable, "-c", PRELUDE.format(here=HERE) +
                           textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=600)


def _backend(cls):
    if not hasattr(m, cls):
        pytest.skip(f"{cls} is not in the build")


# (context class, option, room in MiB for a context, for a predict). The keys of 8192
# slots at depth 4 take hundreds of megabytes: lattigo's second context gets less than
# that beside what Go's heap kept of the first (whose idle bytes vary by a few megabytes
# from run to run), the guard band that every check keeps free for the Go runtime
# (128 MiB) and 64 MiB more; SEAL gives most of its keys back to the
# system, and its estimate of the keys (a fifth over what they take) needs more room
# than the pool keeps. A predict counts lattigo's workspace beside its ciphertexts, and
# the guard band there too.
BACKENDS = [("LattigoContext", "Lattigo_CKKS", 192, 192), ("SealCkksContext", "SEAL_CKKS", 224, 48)]


@pytest.mark.parametrize("cls,option,room,_", BACKENDS, ids=["lattigo", "seal"])
def test_one_context_made_twice_under_one_limit(cls, option, room, _):
    """A context made, dropped and made again under a limit that leaves less than its
    keys beside what the first one left: before, lattigo refused the second ("394 MB
    left of 4 GiB") with the first one's keys still in Go's heap."""
    _backend(cls)
    res = _run(f"""
        req = m.HeConfigRequirement(8192, 4, 30, 10)
        he = m.HeContext.create({option!r}, req)
        del he
        limit_to_size_and({room << 20})
        he = m.HeContext.create({option!r}, req)
        assert he.slot_count() == 8192
        print("made twice")
    """)
    assert res.returncode == 0 and res.stdout.strip() == "made twice", (
        res.returncode, res.stdout[-2000:], res.stderr[-3000:])


@pytest.mark.parametrize("cls,option,_,room", BACKENDS, ids=["lattigo", "seal"])
def test_the_same_predict_twice_in_a_row_under_one_limit(cls, option, _, room):
    """Encrypting inputs and predicting a logistic regression, then the same again once
    the limit leaves little more than the first round's memory: both give the plain
    model's outputs."""
    _backend(cls)
    res = _run(f"""
        import numpy as np
        from he_models import logistic_regression, requirements
        plain = logistic_regression()
        profile = m.HeModel.compile(plain, requirements([{option!r}]))
        he = m.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        enc = model.create_model_io_encoder()
        x = np.random.default_rng(1).uniform(-1, 1, (16, 4))

        def predicted():
            inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
            enc.encode_encrypt(inputs, [x])
            model.predict(outputs, inputs)
            return np.ravel(enc.decrypt_decode_output(outputs))

        first = predicted()
        limit_to_size_and({room << 20})
        second = predicted()
        want = np.ravel(plain.predict([x])[0])
        assert np.max(np.abs(first - want)) < 1e-3 and np.max(np.abs(second - want)) < 1e-3
        print("predicted twice")
    """)
    assert res.returncode == 0 and res.stdout.strip() == "predicted twice", (
        res.returncode, res.stdout[-2000:], res.stderr[-3000:])


def test_a_seal_model_load_under_a_limit_names_the_object_the_file_and_the_size(tmp_path):
    """A saved SEAL model whose ciphertexts cannot fit is refused before the first is
    read, with a MemoryError that names the ciphertext, its size and the file: before,
    it ran out inside SEAL and said "RuntimeError: Failed to read a SEAL ciphertext:
    std::bad_alloc (file ...)". Without a limit the same file loads."""
    _backend("SealCkksContext")
    from he_models import logistic_regression, requirements
    plain = logistic_regression()
    # Ciphertexts of 16384 slots: megabytes each, far more than the loads of the
    # model's other parts take before its first.
    profile = m.HeModel.compile(plain, requirements(["SEAL_CKKS"], batch=16384))
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    context_path, model_path = tmp_path / "context.bin", tmp_path / "model.bin"
    he.save_to_file(str(context_path))
    model.save_to_file(str(model_path))
    load = f"""
        he = m.SealCkksContext()
        he.load_from_file({str(context_path)!r})
        model = m.LogisticRegression(he)
        {{limit}}
        try:
            model.load_from_file({str(model_path)!r})
            print("loaded")
        except MemoryError as e:
            print("MemoryError:", e)
    """
    res = _run(load.format(limit="limit_to_size_and(3 << 20)"))
    assert res.returncode == 0, (res.returncode, res.stdout[-2000:], res.stderr[-3000:])
    said = res.stdout.strip()
    assert re.fullmatch(
        r"MemoryError: The copies that loading a SEAL ciphertext \([\d.]+ MB, (\d+) bytes\) "
        r"makes need about [\d.]+ MB \(\d+ bytes\), more than the [\d.]+ MB available \(the "
        r"address-space limit \(ulimit -v\) less the process's size\)\. \(file " +
        re.escape(str(model_path)) + r"\)", said), said
    assert int(re.search(r"MB, (\d+) bytes", said).group(1)) > 3 << 20, said
    res = _run(load.format(limit="pass"))
    assert res.returncode == 0 and res.stdout.strip() == "loaded", (
        res.returncode, res.stdout[-2000:], res.stderr[-3000:])
