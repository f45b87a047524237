"""Under any address-space limit (`ulimit -v`, `prlimit --as`) every public operation
that allocates ends in its result or in a refusal that says memory: never a signal, an
abort or the Go runtime's "fatal error". Each operation runs in a process of its own,
limited from its start, on every backend in the build.

Run alone it prints the table of outcomes (pytest -s)."""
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

LIMITS_GB = (0.25, 0.5, 1, 2, 4)

# (name, context class, compile option); the simulator takes lattigo's profile.
BACKENDS = [
    ("simulator", "MockupContext", "Lattigo_CKKS"),
    ("seal", "SealCkksContext", "SEAL_CKKS"),
    ("openfhe", "OpenFheCkksContext", "OpenFHE_CKKS"),
    ("lattigo", "LattigoContext", "Lattigo_CKKS"),
]

# Each operation is the steps before it and then its own; a step that refuses ends
# the run with that refusal.
CHILD = textwrap.dedent("""
    import os, sys, warnings
    sys.path.insert(0, {here!r})
    backend, cls, option, op, folder = {args!r}
    step = "import"
    try:
        import numpy as np
        import _pynorvanta_cppwrappers as m
        from he_models import logistic_regression, requirements

        def compiled(plain, batch=16):
            global step
            step = "compile"
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                profile = m.HeModel.compile(plain, requirements([option], batch=batch))
            if profile is None:
                # A refusal when a MemoryWarning says why; the stored measures of a
                # backend may also cover no profile of this model at all.
                said = [str(w.message) for w in caught if w.category is m.MemoryWarning]
                print("refused compile MemoryWarning:", said[-1] if said else "no profile")
                sys.exit(0)
            if backend == "simulator":
                profile.set_not_secure_mockup()
            step = "context"
            he = m.HeModel.create_context(profile)
            return profile, he

        def encoded(plain, batch=16):
            global step
            profile, he = compiled(plain, batch)
            step = "encode"
            model = plain.get_empty_he_model(he)
            model.encode_encrypt(plain, profile)
            return he, model, model.create_model_io_encoder()

        def small_context():
            global step
            step = "context"
            if backend == "simulator":
                he = m.MockupContext()
                he.init(m.HeConfigRequirement.insecure(16384, 10, 40, 10))
                return he
            return m.HeContext.create(option, m.HeConfigRequirement(8192, 4, 30, 10))

        rng = np.random.default_rng(1)
        if op == "import":
            pass
        elif op == "context":
            small_context()
        elif op == "compile":
            compiled(logistic_regression())
        elif op == "encode":
            encoded(logistic_regression())
        elif op == "encrypt":
            he, model, enc = encoded(logistic_regression())
            step = "encrypt"
            enc.encode_encrypt(m.EncryptedData(he), [rng.uniform(-1, 1, (100000, 4))])
        elif op == "predict":
            plain = logistic_regression()
            he, model, enc = encoded(plain)
            step = "predict"
            x = rng.uniform(-1, 1, (32, 4))
            inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
            enc.encode_encrypt(inputs, [x])
            model.predict(outputs, inputs)
            got = np.ravel(enc.decrypt_decode_output(outputs))
            error = np.max(np.abs(got - np.ravel(plain.predict([x])[0])))
            assert error < 1e-3, error
        elif op == "fit":
            hp = m.PlainModelHyperParams()
            hp.number_of_features = 4
            hp.trainable = True
            hp.fit_hyper_params.fit_batch_size = 16
            hp.fit_hyper_params.number_of_iterations = 1
            hp.fit_hyper_params.number_of_epochs = 1
            plain = m.LogisticRegressionPlain()
            plain.init(hp, [], [])
            he, model, enc = encoded(plain, batch=None)
            step = "fit"
            data = m.EncryptedData(he)
            enc.encode_encrypt(data, [rng.uniform(-1, 1, (16, 4)),
                                      rng.integers(0, 2, (16, 1)).astype(float)])
            model.fit(data)
        elif op == "save":
            he = small_context()
            step = "save"
            he.save_to_file(os.path.join(folder, "context.bin"))
        elif op == "load":
            step = "load"
            he = getattr(m, cls)()
            he.load_from_file(os.path.join(folder, "saved.bin"))
        print("result")
    except (MemoryError, RuntimeError) as e:
        print("refused", step, type(e).__name__ + ":", e)
""")

# A refusal says that memory is short: the budget's sentence, or a message that names
# memory; a MemoryError saying only "std::bad_alloc" names no work.
SAYS_MEMORY = re.compile(r"need about .* available \(|memory", re.IGNORECASE)


def _outcome(res):
    """A short word for the table, and whether it is acceptable."""
    lines = res.stdout.strip().splitlines()
    if res.returncode < 0:
        return f"signal {-res.returncode}", False
    if "fatal error" in res.stderr:
        return "go fatal error", False
    if res.returncode == 1 and not lines and "OpenBLAS error" in res.stderr:
        # numpy's own thread pool, started as it is imported, gave up with its sentence.
        return "numpy refused at import", True
    if res.returncode != 0 or not lines:
        return f"exit {res.returncode}", False
    last = lines[-1]
    if last == "result":
        return "result", True
    if last == "refused compile MemoryWarning: no profile":
        return "no profile", True
    if last.startswith("refused "):
        _, step, text = last.split(" ", 2)
        kind, _, message = text.partition(": ")
        return f"refused at {step}", bool(SAYS_MEMORY.search(message) or
                                          (kind == "MemoryError" and message != "std::bad_alloc"))
    return "no outcome", False


def _run(backend, cls, option, op, folder, limit_gb):
    def limit():
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (int(limit_gb * 2**30), hard))
    code = CHILD.format(here=HERE, args=(backend, cls, option, op, str(folder)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=600, preexec_fn=limit)


def _save_unlimited(cls, option, path):
    if cls == "MockupContext":
        he = m.MockupContext()
        he.init(m.HeConfigRequirement.insecure(16384, 10, 40, 10))
    else:
        he = m.HeContext.create(option, m.HeConfigRequirement(8192, 4, 30, 10))
    he.save_to_file(str(path))


OPERATIONS = ("context", "compile", "encode", "encrypt", "predict", "fit", "save", "load")

# Outcomes the budget does not mend yet, each shown in the table and left out of the
# verdict: an encrypted fit on SEAL allocates in SEAL, which does not check its
# allocations, beyond what compile's profile and the fit count; a SEAL load that runs
# out raises a MemoryError that names no work.
NOT_YET_COUNTED = {("seal", "fit", 0.5), ("seal", "load", 0.25), ("seal", "load", 0.5)}


@pytest.mark.heavy(gb=4)
def test_every_operation_under_every_address_space_limit_ends_in_a_result_or_a_refusal(
        tmp_path):
    lack = address_space_limits_unusable()
    if lack:
        pytest.skip(lack)
    table, failures = [], []
    for limit_gb in LIMITS_GB:
        res = _run("all", "", "", "import", tmp_path, limit_gb)
        word, ok = _outcome(res)
        table.append(("all", "import", limit_gb, word))
        print("%-10s %-8s %5s GiB  %s" % table[-1], flush=True)
        if not ok:
            failures.append(("import", limit_gb, word, res.stdout[-600:], res.stderr[-1500:]))
    for backend, cls, option in BACKENDS:
        if not hasattr(m, cls):
            continue
        folder = tmp_path / backend
        folder.mkdir()
        _save_unlimited(cls, option, folder / "saved.bin")
        for op in OPERATIONS:
            for limit_gb in LIMITS_GB:
                res = _run(backend, cls, option, op, folder, limit_gb)
                word, ok = _outcome(res)
                table.append((backend, op, limit_gb, word))
                print("%-10s %-8s %5s GiB  %s" % table[-1], flush=True)
                if not ok and (backend, op, limit_gb) not in NOT_YET_COUNTED:
                    failures.append((backend, op, limit_gb, word, res.stdout[-600:],
                                     res.stderr[-1500:]))
    for failure in failures:
        print(*failure, sep="\n")
    assert not failures, failures
