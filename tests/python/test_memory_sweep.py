"""Under any address-space limit (`ulimit -v`, `prlimit --as`) every public operation
that allocates ends in its result or in a refusal that says memory: never a signal, an
abort or the Go runtime's "fatal error". Each operation runs in a process of its own,
limited from its start, on every backend in the build.

Run alone it prints the table of outcomes (pytest -s)."""
import concurrent.futures
import os
import re
import resource
import subprocess
import sys
import textwrap

import pytest

import _pynorvanta_cppwrappers as m
from available_memory import address_space_limits_unusable
from he_models import logistic_regression, requirements

HERE = os.path.dirname(os.path.abspath(__file__))

LIMITS_GB = (0.25, 0.5, 1, 2, 4)
# The test command's two: one that every operation but the simulator's context, save
# and load meets with a refusal, one under which nearly all of them end in their result.
# Every limit, and the finer ones near each window below, run with the long tests
# (NORVANTA_TEST_LONG=1).
TWO_LIMITS_GB = (0.5, 3)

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
    backend, cls, option, op, folder, road = {args!r}
    step = "import"
    try:
        import numpy as np
        import _pynorvanta_cppwrappers as m
        from he_models import logistic_regression, requirements

        def compiled(plain, batch=16):
            global step
            if road == "profile":
                # Compiled by the parent without a limit and read back here, as a client
                # hands a server its profile: compile's own check of the peak never ran.
                step = "profile"
                profile = m.HeProfile()
                with open(os.path.join(folder, "..", "profile-%s.json" % op)) as f:
                    profile.from_string(f.read())
                step = "context"
                return profile, m.HeModel.create_context(profile)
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

        # x encrypted, predicted by the model and compared with the plain model's prediction.
        def predicted(he, model, enc, plain, x):
            global step
            step = "encrypt"
            inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
            enc.encode_encrypt(inputs, [x])
            step = "predict"
            model.predict(outputs, inputs)
            got = np.ravel(enc.decrypt_decode_output(outputs))
            error = np.max(np.abs(got - np.ravel(plain.predict([x])[0])))
            assert error < 1e-2, error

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
            step = "decrypt"
            trained = model.decrypt_decode()
            assert trained.predict([rng.uniform(-1, 1, (4, 4))])[0].shape[0] == 4
        elif op == "save":
            he = small_context()
            step = "save"
            he.save_to_file(os.path.join(folder, "context.bin"))
        elif op == "load":
            step = "load"
            he = getattr(m, cls)()
            he.load_from_file(os.path.join(folder, "saved.bin"))
        elif op == "save 4096":
            step = "context"
            he = m.HeContext.create(option, m.HeConfigRequirement(4096, 3, 30, 10))
            step = "save"
            he.save_to_file(os.path.join(folder, "context.bin"))
        elif op in ("tree predict", "xgboost example"):
            hp = m.PlainModelHyperParams()
            plain = m.XGBoostPlain()
            if op == "tree predict":
                # One split on diabetes' "sex" column.
                data = os.path.join({here!r}, "..", "ai", "decision_tree", "data")
                hp.grep, hp.frep = 3, 1
                hp.feature_ranges = [(-0.05, 0.06)]
                plain.init_from_files(hp, [os.path.join(data, "diabetes_sex_stump.json")])
                x = np.loadtxt(os.path.join(data, "diabetes_sex_stump_x.csv"),
                               delimiter=",")[:-1, None]
            else:
                # As the guide's example runs it: the trees encoded, not encrypted.
                data = os.path.join({here!r}, "..", "..", "examples", "data", "models")
                x = np.loadtxt(os.path.join(data, "xgboost_inputs.csv"), delimiter=",")
                hp.feature_ranges = [(0.0, 1.0)] * x.shape[1]
                plain.init_from_files(hp, [os.path.join(data, "xgboost_binary.json")])
            step = "compile"
            req = requirements([option], batch=len(x))
            req.set_model_encrypted(op == "tree predict")
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                profile = m.HeModel.compile(plain, req)
            if profile is None:
                said = [str(w.message) for w in caught if w.category is m.MemoryWarning]
                print("refused compile MemoryWarning:", said[-1] if said else "no profile")
                sys.exit(0)
            step = "context"
            he = m.HeModel.create_context(profile)
            step = "encode"
            model = plain.get_empty_he_model(he)
            if op == "tree predict":
                model.encode_encrypt(plain, profile)
            else:
                model.encode(plain, profile)
            enc = model.create_model_io_encoder()
            predicted(he, model, enc, plain, x)
        elif op == "network predict":
            # The small network of the examples, its inputs encrypted and predicted.
            plain = m.NeuralNetPlain()
            plain.init_from_files(m.PlainModelHyperParams(), [os.path.join(
                {here!r}, "..", "..", "examples", "data", "models", "net.onnx")])
            he, model, enc = encoded(plain, batch=4)
            x = rng.uniform(-1, 1, (4, 8))
            predicted(he, model, enc, plain, x)
        elif op == "table query":
            # The guide's table: an average over a filter on an 8-bit column, and a count.
            step = "context"
            he = getattr(m, cls)()
            he.init(m.HeConfigRequirement(8192, 9, 34, 10))
            ages = rng.integers(18, 90, 500)
            prices = np.round(rng.uniform(10, 100, 500), 2)
            path = os.path.join(folder, "people-%d.csv" % os.getpid())
            with open(path, "w") as f:
                f.write("age:HYBRID_BITWISE;8,price:NUM\\n")
                f.writelines("%d,%s\\n" % (a, p) for a, p in zip(ages, prices))
            step = "encrypt"
            table = m.Table(he, path)
            os.remove(path)
            step = "query"
            over_30 = table.create_compare_value(30, "age")
            avg = table.post_process_average_query(
                table.average_query("price", "age", over_30, m.ComparisonType.IS_GREATER))
            forty = table.create_compare_value(40, "age")
            count = table.post_process_count_query(
                table.count_query("age", forty, m.ComparisonType.IS_EQUAL))
            assert abs(avg - prices[ages > 30].mean()) < 1e-2, (avg, prices[ages > 30].mean())
            assert count == int((ages == 40).sum()), (count, (ages == 40).sum())
        elif op == "threads":
            # Four threads share one model, each encrypting its rows and predicting, three
            # times over: every call counts against the one budget.
            import threading
            plain = logistic_regression()
            he, model, enc = encoded(plain)
            step = "threads"
            failures, results = [], []

            def work(seed):
                try:
                    rows = np.random.default_rng(seed).uniform(-1, 1, (16, 4))
                    for _ in range(3):
                        inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
                        enc.encode_encrypt(inputs, [rows])
                        model.predict(outputs, inputs)
                        got = np.ravel(enc.decrypt_decode_output(outputs))
                        results.append(np.max(np.abs(got - np.ravel(plain.predict([rows])[0]))))
                except (MemoryError, RuntimeError) as e:
                    failures.append(e)

            threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if failures:
                raise failures[0]
            assert len(results) == 12 and max(results) < 1e-3, results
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
    if ("OpenBLAS blas_thread_init" in res.stderr and "numpy/__init__.py" in res.stderr and
            not lines):
        # numpy's own thread pool, started as it is imported, gave up: it raises SIGINT
        # (a KeyboardInterrupt inside numpy's import) or exits.
        return "numpy refused at import", True
    if (res.returncode == 1 and not lines and "ImportError" in res.stderr and
            "failed to map segment from shared object" in res.stderr):
        # The loader could not map the module's libraries: nothing of the library runs
        # before they are mapped, and the import says so.
        return "loader refused at import", True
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
    if last == "refused threads RuntimeError: can't start new thread":
        # The interpreter could not start the test's own threads.
        return "threads refused by Python", True
    if last.startswith("refused "):
        _, step, text = last.split(" ", 2)
        kind, _, message = text.partition(":")
        message = message.strip()
        if (step == "import" and kind == "MemoryError" and not message and
                "OpenBLAS blas_thread_init" in res.stderr):
            # numpy's import ran out once its thread pool had given up: Python's own
            # MemoryError, without a text, before any of the library ran.
            return "numpy refused at import", True
        return f"refused at {step}", bool(SAYS_MEMORY.search(message) or
                                          (kind == "MemoryError" and message not in ("", "std::bad_alloc")))
    return "no outcome", False


def _run(backend, cls, option, op, folder, limit_gb, road="compile", threads=None):
    """The child of op on backend under an address-space limit of limit_gb, its model
    compiled in it (road "compile") or read back from the profile that the parent wrote
    beside folder (road "profile"), on threads OpenMP threads (None: the default)."""
    def limit():
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (int(limit_gb * 2**30), hard))
    code = CHILD.format(here=HERE, args=(backend, cls, option, op, str(folder), road))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=600, preexec_fn=limit)


def _label(run):
    """An operation's name in the table: with its road and threads where a run sets them."""
    _, _, _, op, _, *road_threads = run
    if not road_threads:
        return op
    road, threads = road_threads
    if threads is None:
        return f"{op} ({road})"
    return f"{op} ({road}, {threads} thread{'' if threads == 1 else 's'})"


# Two children at a time, each group of them in a folder of its own. A child's address
# space stays below its limit, and what it holds resident well below that: the two sweeps
# peaked at 2.4 GB for the pair of children and the test's own process together.
SIDE_BY_SIDE = 2
PEAK_GB = 4


def _sweep(runs, unit, row_format, excused=(), rows=None, side_by_side=SIDE_BY_SIDE):
    """Runs each (backend, cls, option, op, folder[, road, threads]) of runs at each of its
    limits (in unit of a GiB), side_by_side runs at a time and a run's limits one after
    another; prints the table of outcomes and asserts that each is acceptable, but those
    in excused ((backend, op, limit)). Each outcome goes to rows too, when given, as
    (backend, op with its road and threads, limit, word)."""
    def limits_of(run, limits):
        backend, cls, option, op, folder, *road_threads = run
        return [_run(backend, cls, option, op, folder, limit * unit, *road_threads)
                for limit in limits]

    with concurrent.futures.ThreadPoolExecutor(side_by_side) as pool:
        results = list(pool.map(lambda r: limits_of(*r), runs))
    failures = []
    for (run, limits), group in zip(runs, results):
        backend, op = run[0], _label(run)
        for limit, res in zip(limits, group):
            word, ok = _outcome(res)
            print(row_format % (backend, op, limit, word), flush=True)
            if rows is not None:
                rows.append((backend, op, limit, word))
            if not ok and (backend, op, limit) not in excused:
                failures.append((backend, op, limit, word, res.stdout[-600:],
                                 res.stderr[-1500:]))
    for failure in failures:
        print(*failure, sep="\n")
    assert not failures, failures


def _plain_of(op):
    """The plain model that op of the child compiles, and the batch it is compiled for."""
    if op == "network predict":
        plain = m.NeuralNetPlain()
        plain.init_from_files(m.PlainModelHyperParams(), [os.path.join(
            HERE, "..", "..", "examples", "data", "models", "net.onnx")])
        return plain, 4
    if op == "fit":
        hp = m.PlainModelHyperParams()
        hp.number_of_features = 4
        hp.trainable = True
        hp.fit_hyper_params.fit_batch_size = 16
        hp.fit_hyper_params.number_of_iterations = 1
        hp.fit_hyper_params.number_of_epochs = 1
        plain = m.LogisticRegressionPlain()
        plain.init(hp, [], [])
        return plain, None
    return logistic_regression(), 16


def _write_profiles(folder, ops):
    """Compiles each op's model here, without a limit, into folder/profile-<op>.json:
    the profile that the child of the road "profile" reads back."""
    for op in ops:
        plain, batch = _plain_of(op)
        profile = m.HeModel.compile(plain, requirements(["Lattigo_CKKS"], batch=batch))
        assert profile is not None, op
        (folder / f"profile-{op}.json").write_text(profile.to_string())


def _save_unlimited(cls, option, path):
    if cls == "MockupContext":
        he = m.MockupContext()
        he.init(m.HeConfigRequirement.insecure(16384, 10, 40, 10))
    else:
        he = m.HeContext.create(option, m.HeConfigRequirement(8192, 4, 30, 10))
    he.save_to_file(str(path))


OPERATIONS = ("context", "compile", "encode", "encrypt", "predict", "fit", "save", "load")
# lattigo's operations on the road of a profile compiled elsewhere and read back
# (HeProfile.from_string), where compile's own check never runs first: a network's
# prediction, and four threads predicting on one model with four OpenMP threads each.
PROFILE_OPERATIONS = (("network predict", None), ("threads", 4))

# Outcomes the budget does not mend yet, each shown in the table and left out of the
# verdict; (backend, operation, limit in GiB).
NOT_YET_COUNTED = set()


@pytest.mark.parametrize("limits", [
    pytest.param(TWO_LIMITS_GB, id="two limits"),
    pytest.param(LIMITS_GB, id="every limit", marks=[
        pytest.mark.heavy(gb=PEAK_GB), pytest.mark.long("about three minutes")])])
def test_every_operation_under_every_address_space_limit_ends_in_a_result_or_a_refusal(
        tmp_path, limits):
    lack = address_space_limits_unusable()
    if lack:
        pytest.skip(lack)
    runs = [(("all", "", "", "import", tmp_path), limits)]
    for backend, cls, option in BACKENDS:
        if not hasattr(m, cls):
            continue
        _save_unlimited(cls, option, tmp_path / f"{backend}.bin")
        for op in OPERATIONS:
            folder = tmp_path / backend / op
            folder.mkdir(parents=True)
            os.link(tmp_path / f"{backend}.bin", folder / "saved.bin")
            runs.append(((backend, cls, option, op, folder), limits))
    if hasattr(m, "LattigoContext"):
        profiles = tmp_path / "lattigo-profile"
        profiles.mkdir()
        _write_profiles(profiles, [op for op, _ in PROFILE_OPERATIONS])
        for op, threads in PROFILE_OPERATIONS:
            folder = profiles / op.replace(" ", "-")
            folder.mkdir()
            runs.append((("lattigo", "LattigoContext", "Lattigo_CKKS", op, folder, "profile",
                          threads), limits))
    _sweep(runs, 1, "%-10s %-8s %5s GiB  %s", NOT_YET_COUNTED)


# The operations that ended in a signal or the Go runtime's "fatal error" between the
# limits where they were refused and those where they succeeded, with limits in MiB
# finer around each such window; (backend, operation, limits).
WINDOWS = [
    ("seal", "context", (256, 384, 448, 512, 576, 640, 704, 736, 768, 800, 864, 1024)),
    ("seal", "predict", (320, 384, 448, 512, 576, 608, 640, 672, 704, 768)),
    ("seal", "fit", (448, 512, 576, 640, 704, 768, 832, 896, 960, 1024)),
    ("seal", "load", (384, 512, 640, 768, 832, 896, 960, 1024)),
    ("seal", "tree predict", (1536, 2048, 2200, 2304, 2400, 2560)),
    ("seal", "threads", (448, 512, 640, 704, 768, 896, 1024, 1280)),
    ("lattigo", "predict", (1480, 1536, 1570, 1650, 2048, 2100, 2150, 2200)),
    ("lattigo", "compile", (1470, 1536, 1590, 2048, 2200)),
    ("lattigo", "tree predict", (1500, 2048, 2304, 2560, 2700, 2800, 2900, 3072)),
    ("lattigo", "xgboost example", (2304, 2560, 2816, 3072, 3328, 3584)),
    ("lattigo", "threads", (1536, 1792, 2048, 2304, 2560, 2816, 3072)),
    ("lattigo", "save 4096", (1792, 1900, 2048, 2200, 2300, 2400)),
]


@pytest.mark.heavy(gb=PEAK_GB)
@pytest.mark.long("six minutes")
def test_the_operations_near_their_windows_end_in_a_result_or_a_refusal(tmp_path):
    """Each operation of the table, at each of its limits, in a process of its own: the
    result or a refusal that says memory, never a signal or the Go runtime's end."""
    lack = address_space_limits_unusable()
    if lack:
        pytest.skip(lack)
    classes = {name: (cls, option) for name, cls, option in BACKENDS}
    runs = []
    for backend, op, limits in WINDOWS:
        cls, option = classes[backend]
        if not hasattr(m, cls):
            continue
        folder = tmp_path / backend / op.replace(" ", "-")
        folder.mkdir(parents=True)
        if op == "load":
            _save_unlimited(cls, option, folder / "saved.bin")
        runs.append(((backend, cls, option, op, folder), limits))
    _sweep(runs, 1 / 1024, "%-8s %-16s %5d MiB  %s")


# lattigo's operations that ended the process in windows between a refusal and a result,
# in Go's "fatal error: out of memory" or in an abort where the runtime could not start a
# thread ("runtime/cgo: pthread_create failed"), each across its window in MiB: on both
# roads, the profile compiled in the child ("compile") or compiled here and read back
# ("profile", where compile's own check never runs first), and on one OpenMP thread and
# on four. A table query compiles nothing. The windows hold those measured before the
# guard band and where the band now moves the refusal.
FINE_WINDOWS = [
    ("encode", 1400, 1760),
    ("encrypt", 1400, 1760),
    ("predict", 1400, 1800),
    ("network predict", 1400, 1800),
    ("fit", 1400, 1920),
    ("threads", 1400, 1800),
    ("table query", 1400, 2080),
]
# The long run steps every 64 MiB once a step (about three minutes); the fine sweep,
# every 4 MiB twice a step, is a command of its own (scripts/sweep-memory.sh, hours).
COARSE_STEP_MIB = 64
ROADS = ("compile", "profile")
FINE_THREADS = (1, 4)


@pytest.mark.heavy(gb=PEAK_GB)
@pytest.mark.long("about three minutes at its coarse step: each operation every "
                  "NORVANTA_SWEEP_STEP_MIB (64 unless set) across its window on both roads at "
                  "one and four threads, NORVANTA_SWEEP_RUNS times a step (1 unless set), "
                  "NORVANTA_SWEEP_JOBS children at a time (2 unless set); "
                  "scripts/sweep-memory.sh runs it at 4 MiB, twice a step, for hours")
def test_lattigo_operations_at_fine_steps_across_their_windows(tmp_path):
    """Each of lattigo's operations that ended the process between a refusal and a result,
    at every step across the window where it did so, on both roads and at one and four
    threads (several runs a step in the fine sweep: the window moves by a few MiB from run
    to run): the result or a refusal that says memory, never Go's end. The table counts
    each operation's outcomes."""
    lack = address_space_limits_unusable()
    if lack:
        pytest.skip(lack)
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    repeats = int(os.environ.get("NORVANTA_SWEEP_RUNS", "1"))
    step = int(os.environ.get("NORVANTA_SWEEP_STEP_MIB", str(COARSE_STEP_MIB)))
    _write_profiles(tmp_path, [op for op, _, _ in FINE_WINDOWS if op != "table query"])
    runs = []
    for op, low, high in FINE_WINDOWS:
        limits = [mib for mib in range(low, high + 1, step) for _ in range(repeats)]
        for road in ROADS[:1] if op == "table query" else ROADS:
            for threads in FINE_THREADS:
                folder = tmp_path / f"{op.replace(' ', '-')}-{road}-{threads}"
                folder.mkdir()
                runs.append((("lattigo", "LattigoContext", "Lattigo_CKKS", op, folder, road,
                              threads), limits))
    rows = []
    try:
        _sweep(runs, 1 / 1024, "%-8s %-36s %5d MiB  %s", rows=rows,
               side_by_side=int(os.environ.get("NORVANTA_SWEEP_JOBS", str(SIDE_BY_SIDE))))
    finally:
        for label in dict.fromkeys(name for _, name, _, _ in rows):
            words = [word for _, name, _, word in rows if name == label]
            print(f"{label}: {len(words)} runs,", ", ".join(
                f"{words.count(w)} {w}" for w in sorted(set(words))), flush=True)
