"""OpenFHE's work under an address-space limit ends in its result or in a refusal that
says memory, never in an abort of the process: after lattigo and SEAL ran in the same
process, whose kept memory (the Go runtime's heap, SEAL's memory pool) and threads are
the process's, and its compile alone under the lowest limits. Each case runs in a child
of its own."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

import _pynorvanta_cppwrappers as m
from available_memory import address_space_limits_unusable

HERE = os.path.dirname(os.path.abspath(__file__))

# A stump with its threshold stored encrypted, against the margins xgboost gives.
CHILD = textwrap.dedent("""
    import os, resource, sys, warnings
    sys.path.insert(0, {here!r})
    import numpy as np
    import _pynorvanta_cppwrappers as m
    from he_models import requirements
    earlier, last, room_mib = {args!r}
    data = os.path.join({here!r}, "..", "ai", "decision_tree", "data")
    x = np.loadtxt(os.path.join(data, "diabetes_sex_stump_x.csv"), delimiter=",")[:8]
    want = np.loadtxt(os.path.join(data, "diabetes_sex_stump_expected.csv"), delimiter=",")[:8]

    def run(option):
        step = "compile"
        try:
            hp = m.PlainModelHyperParams()
            hp.grep, hp.frep = 3, 1
            hp.store_thresholds = True
            plain = m.XGBoostPlain()
            plain.init_from_files(hp, [os.path.join(data, "diabetes_sex_stump.json")])
            req = requirements([option], batch=None)
            with warnings.catch_warnings(record=True) as said:
                warnings.simplefilter("always")
                profile = m.HeModel.compile(plain, req)
            if profile is None:
                verdict = [str(w.message) for w in said if w.category is m.MemoryWarning]
                return "no profile " + (verdict[-1] if verdict else "")
            step = "context"
            he = m.HeModel.create_context(profile)
            step = "encode"
            model = plain.get_empty_he_model(he)
            model.encode_encrypt(plain, profile)
            encoder = model.create_model_io_encoder()
            step = "predict"
            inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
            encoder.encode_encrypt(inputs, [x.reshape(-1, 1)])
            model.predict(outputs, inputs)
            got = np.ravel(encoder.decrypt_decode_output(outputs))
            return "result %.3g" % np.max(np.abs(got - want))
        except MemoryError as e:
            return "refused at %s %s" % (step, e)

    for option in earlier:
        outcome = run(option)
        assert outcome.startswith("result"), (option, outcome)
    with open("/proc/self/status") as f:
        size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + (room_mib << 20), hard))
    print(run(last), flush=True)
""")

# What a refusal says: the budget's sentence, naming the estimate and the limit.
REFUSAL = re.compile(r"need about [\d.]+ [MG]B \(\d+ bytes\), more than the [\d.]+ [MG]B "
                     r"available \(the address-space limit \(ulimit -v\) less the process's "
                     r"size")


def _child(earlier, last, room_mib):
    code = CHILD.format(here=HERE, args=(earlier, last, room_mib))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=900)


def _outcomes(earlier, last, rooms):
    if address_space_limits_unusable():
        pytest.skip(address_space_limits_unusable())
    for option in (*earlier, last):
        if not m.HeContext.is_registered_context(option):
            pytest.skip(f"{option} is not in the build")
    seen = {}
    for room in rooms:
        res = _child(earlier, last, room)
        # Ended by itself, with the outcome of the last backend's run as its last line.
        assert res.returncode == 0, (room, res.returncode, res.stdout[-1000:],
                                     res.stderr[-2000:])
        seen[room] = res.stdout.strip().splitlines()[-1]
        print(room, seen[room])
    return seen


# Room beside what lattigo and SEAL left with their secure sets (the process then held
# about 2.6 GB of address space): 120 and 200 MiB ended the process in OpenFHE's encoding
# with libgomp's "Thread creation failed" (exit 1): a loop fitted to fewer threads under
# the limit had let the others go, and OpenFHE's own parallel region asked for them again.
@pytest.mark.heavy(gb=2)
@pytest.mark.long("about three minutes")
def test_openfhe_after_lattigo_and_seal_ends_in_its_result_or_a_refusal():
    rooms = (120, 200, 400)
    seen = _outcomes(("Lattigo_CKKS", "SEAL_CKKS"), "OpenFHE_CKKS", rooms)
    for room, outcome in seen.items():
        if outcome.startswith("result"):
            assert float(outcome.split()[1]) < 1e-3, (room, outcome)
        elif outcome.startswith("no profile"):
            # Compile's own verdict, against the address space left.
            assert "address-space limit" in outcome, (room, outcome)
        else:
            assert outcome.startswith("refused at ") and REFUSAL.search(outcome), (room, outcome)
    # Room enough: the run's result, where the earlier backends' kept memory stays theirs.
    assert seen[rooms[-1]].startswith("result"), seen


COMPILE_CHILD = textwrap.dedent("""
    import sys, warnings
    sys.path.insert(0, {here!r})
    step = "import"
    try:
        import _pynorvanta_cppwrappers as m
        from he_models import logistic_regression, requirements
        step = "compile"
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            profile = m.HeModel.compile(logistic_regression(),
                                        requirements(["OpenFHE_CKKS"], batch=16))
        verdict = [str(w.message) for w in said if w.category is m.MemoryWarning]
        print("result" if profile is not None else "no profile " + " ".join(verdict))
    except BaseException as e:
        print("refused at", step, type(e).__name__, e)
""")

# Near the least limit that imports the module, several runs a limit (what the process
# can start moves from run to run). Under 80 MiB the progress display's thread could not
# start, and compile failed with a RuntimeError "Resource temporarily unavailable".
COMPILE_LIMITS_MIB = (80, 128, 192, 256)
COMPILE_RUNS = 3


def test_openfhe_compile_under_low_limits_ends_in_a_result_or_a_refusal():
    if address_space_limits_unusable():
        pytest.skip(address_space_limits_unusable())
    if not m.HeContext.is_registered_context("OpenFHE_CKKS"):
        pytest.skip("OpenFHE_CKKS is not in the build")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    code = COMPILE_CHILD.format(here=HERE)
    failures = []
    for mib in COMPILE_LIMITS_MIB:
        for _ in range(COMPILE_RUNS):
            res = subprocess.run(["prlimit", f"--as={mib << 20}", sys.executable, "-c", code],
                                 env=env, capture_output=True, text=True, timeout=600)
            last = (res.stdout.strip().splitlines() or [""])[-1]
            print(mib, res.returncode, last)
            ok = res.returncode == 0 and (
                last == "result" or
                (last.startswith("no profile ") and "memory" in last) or
                last.startswith("refused at import MemoryError") or
                # The budget's sentence, or an allocation that failed, naming the limit.
                (last.startswith("refused at compile MemoryError") and
                 "available (the address-space limit" in last))
            if not ok:
                failures.append((mib, res.returncode, last, res.stderr[-1500:]))
    assert not failures, failures
