"""Progress lines of the slow steps: bootstrappable initialisation when the requirement's
bootstrap configuration is verbose, and saving a context with verbose=True. Nothing is
printed otherwise. Long calls (compile, bootstrappable initialisation, encrypted predict
and fit with the nodes of the trees or the layers of each batch, statistics) report
their progress to the callable set with set_progress_callback, or to a one-line display
on a terminal."""
import ast
import gc
import os
import re
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

INIT = "Initialising the context: keys, bootstrapping keys and bootstrap transforms"
DURATION = r"[0-9.:]+ (secs|mm:ss \( [0-9.]+ secs\))"


def requirement(bootstrappable=True, verbosity=None, slots=16):
    req = m.HeConfigRequirement.insecure(slots, 3, 30, 10)
    req.bootstrappable = bootstrappable
    if verbosity is not None:
        cfg = m.BootstrapConfig()
        cfg.verbose = verbosity
        req.bootstrap_config = cfg
    return req


def init_mockup(req):
    he = m.MockupContext()
    he.init(req)
    return he


def create_mockup(req):
    return m.HeContext.create("Mockup_Mockup", req)


@pytest.mark.parametrize("make", [init_mockup, create_mockup])
def test_verbose_bootstrappable_init_reports_start_and_end(capsys, make):
    he = make(requirement(verbosity=m.VERBOSITY_LOW))
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2
    assert lines[0] == INIT + " ..."
    assert re.fullmatch(re.escape(INIT) + ": done in " + DURATION, lines[1])
    assert he.get_he_config_requirement().bootstrappable


@pytest.mark.parametrize("req", [
    requirement(verbosity=m.VERBOSITY_NONE),
    requirement(bootstrappable=False),
    requirement(bootstrappable=False, verbosity=m.VERBOSITY_DETAILED),
], ids=["verbosity none", "plain", "verbose but not bootstrappable"])
@pytest.mark.parametrize("make", [init_mockup, create_mockup])
def test_init_is_silent_unless_verbose_and_bootstrappable(capsys, make, req):
    make(req)
    assert capsys.readouterr().out == ""


def test_a_failed_verbose_init_says_so_and_raises(capsys):
    he = init_mockup(requirement(bootstrappable=False))
    with pytest.raises(RuntimeError):
        he.init(requirement(verbosity=m.VERBOSITY_LOW))   # already initialised
    assert capsys.readouterr().out.splitlines() == [INIT + " ...", INIT + ": failed"]


def test_verbose_save_reports_the_bytes_written(capsys, tmp_path):
    he = init_mockup(requirement(bootstrappable=False))
    path = str(tmp_path / "context.bin")
    written = he.save_to_file(path, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    what = "Saving the context to " + path
    assert lines[0] == what + " ..."
    assert re.fullmatch(re.escape(what) + f": done, {written} bytes in " + DURATION, lines[1])
    assert len(lines) == 2
    assert m.load_he_context_from_file(path).slot_count() == he.slot_count()


def test_save_is_silent_by_default_and_a_failed_save_says_so(capsys, tmp_path):
    he = init_mockup(requirement(bootstrappable=False))
    he.save_to_file(str(tmp_path / "quiet.bin"))
    he.save_to_file(str(tmp_path / "quiet_pf.bin"), he.get_public_functions())
    assert capsys.readouterr().out == ""
    missing = str(tmp_path / "no-such-dir" / "context.bin")
    with pytest.raises(Exception):
        he.save_to_file(missing, verbose=True)
    assert capsys.readouterr().out.splitlines()[-1] == "Saving the context to " + missing + ": failed"
    # A path the library refuses is refused before any line names it.
    with pytest.raises(ValueError):
        he.save_to_file(str(tmp_path / "a\0b.bin"), verbose=True)
    assert capsys.readouterr().out == ""


def _reports(call, depth=0):
    """The (task, unit, done, total, elapsed, remaining) of each progress report of the
    given depth that call makes."""
    seen = []
    m.set_progress_callback(lambda r: seen.append((r.task, r.unit, r.done, r.total, r.elapsed,
                                                   r.remaining)) if r.depth == depth else None)
    try:
        call()
    finally:
        m.set_progress_callback(None)
    return seen


def _assert_counts_up_to(seen, total, unit):
    assert [s[2] for s in seen] == list(range(total + 1)), seen
    assert {s[3] for s in seen} == {total} and {s[1] for s in seen} == {unit}
    elapsed = [s[4] for s in seen]
    assert elapsed == sorted(elapsed) and seen[-1][5] == 0


def test_encrypted_predict_and_fit_report_their_progress_to_a_callback():
    from he_models import encrypted_on_simulator, logistic_regression
    _, he, model = encrypted_on_simulator(logistic_regression())
    enc = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    enc.encode_encrypt(inputs, [np.zeros((48, 4))])
    assert inputs.get_num_batches() == 3
    outputs = m.EncryptedData(he)
    seen = _reports(lambda: model.predict(outputs, inputs))
    _assert_counts_up_to(seen, 3, "batches")
    assert seen[0][0] == "LogisticRegression.predict"

    hp = m.PlainModelHyperParams()
    hp.number_of_features = 4
    hp.trainable = True
    hp.fit_hyper_params.fit_batch_size = 16
    hp.fit_hyper_params.number_of_iterations = 2
    hp.fit_hyper_params.number_of_epochs = 2
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    # Its batch is the fit batch size: the requirements ask for none.
    _, he, model = encrypted_on_simulator(plain, batch=None)
    enc = model.create_model_io_encoder()
    data = m.EncryptedData(he)
    rng = np.random.default_rng(1)
    enc.encode_encrypt(data, [rng.uniform(-1, 1, (32, 4)), rng.integers(0, 2, (32, 1)).astype(float)])
    seen = _reports(lambda: model.fit(data))
    _assert_counts_up_to(seen, 4, "steps")
    # Without a callback nothing is reported, and a callable is required.
    with pytest.raises(TypeError, match="a callable or None"):
        m.set_progress_callback(3)


def test_an_exception_of_the_callback_ends_the_call():
    from he_models import encrypted_on_simulator, logistic_regression
    _, he, model = encrypted_on_simulator(logistic_regression())
    enc = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    enc.encode_encrypt(inputs, [np.zeros((32, 4))])

    def stop(report):
        if report.done == 1:
            raise KeyboardInterrupt("enough")

    m.set_progress_callback(stop)
    try:
        with pytest.raises(KeyboardInterrupt, match="enough"):
            model.predict(m.EncryptedData(he), inputs)
    finally:
        m.set_progress_callback(None)
    # The model, its context and the data serve the next call as before.
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    assert outputs.get_num_batches() == inputs.get_num_batches()


def test_compile_reports_the_profiles_it_tries_and_not_its_trial_predictions():
    from he_models import logistic_regression, requirements
    reports = []
    m.set_progress_callback(lambda r: reports.append((r.task, r.unit, r.done, r.total, r.depth)))
    try:
        profile = m.HeModel.compile(logistic_regression(), requirements())
    finally:
        m.set_progress_callback(None)
    assert profile is not None
    assert {r[:2] for r in reports} == {("HeModel.compile", "profiles")}, reports
    done = [r[2] for r in reports]
    assert done[0] == 0 and done == sorted(done) and done[-1] > 1
    assert {r[3] for r in reports} == {0} and {r[4] for r in reports} == {0}


def test_a_callback_that_raises_stops_compile_and_the_next_compile_works():
    from he_models import logistic_regression, requirements
    plain = logistic_regression()

    def cancel(report):
        if report.done > 0:
            raise KeyboardInterrupt("cancelled")

    m.set_progress_callback(cancel)
    try:
        with pytest.raises(KeyboardInterrupt, match="cancelled"):
            m.HeModel.compile(plain, requirements())
    finally:
        m.set_progress_callback(None)
    assert m.HeModel.compile(plain, requirements()) is not None


@pytest.mark.parametrize("bootstrappable, expected", [
    (True, [("HeContext.init", "steps", 0, 1), ("HeContext.init", "steps", 1, 1)]),
    (False, []),
])
def test_bootstrappable_initialisation_reports_its_steps(bootstrappable, expected):
    req = requirement(verbosity=m.VERBOSITY_NONE) if bootstrappable else requirement(False)
    seen = _reports(lambda: init_mockup(req))
    assert [s[:4] for s in seen] == expected


def _diabetes_trees_on_simulator(rows=20):
    from he_models import encrypted_on_simulator
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ai", "decision_tree",
                        "data")
    ranges = [tuple(r) for r in np.loadtxt(os.path.join(data, "diabetes_ranges.csv"),
                                           delimiter=",")]
    hp = m.PlainModelHyperParams()
    hp.feature_ranges = ranges
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(data, "diabetes_xgb4.json")])
    _, he, model = encrypted_on_simulator(plain)
    x = np.loadtxt(os.path.join(data, "diabetes_test_x.csv"), delimiter=",")[:rows]
    inputs = m.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(inputs, [x])
    return he, model, inputs


def _on_one_thread(code):
    """Runs code in a child on one OpenMP thread and returns what it printed. A batch's
    trees run side by side, a thread each: where the machine has a core for each tree
    they all end at once, while on one thread they end one after another."""
    here = os.path.dirname(os.path.abspath(__file__))
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=here,
                         capture_output=True, text=True, timeout=300,
                         env={**os.environ, "OMP_NUM_THREADS": "1",
                              "PYTHONPATH": here + os.pathsep + os.environ.get("PYTHONPATH", "")})
    if res.returncode != 0:
        from he_models import skip_as_the_child_did
        skip_as_the_child_did(res.stderr)
    assert res.returncode == 0, res.stderr
    return res.stdout.strip().splitlines()


def test_a_tree_model_reports_its_nodes_as_they_end():
    out = _on_one_thread("""
        import _pynorvanta_cppwrappers as m
        from test_progress import _diabetes_trees_on_simulator
        he, model, inputs = _diabetes_trees_on_simulator()
        reports = []
        m.set_progress_callback(lambda r: reports.append((r.depth, r.task, r.unit, r.done,
                                                          r.total, r.remaining)))
        model.predict(m.EncryptedData(he), inputs)
        print(inputs.get_num_batches())
        print(repr(reports))
        """)
    batches, reports = int(out[-2]), ast.literal_eval(out[-1])
    outer = [r[1:5] for r in reports if r[0] == 0]
    assert outer == [("XGBoost.predict", "batches", i, batches) for i in range(batches + 1)]
    nodes = [r[1:] for r in reports if r[0] == 1]
    assert {t[:2] for t in nodes} == {("XGBoost.predict", "nodes")}
    (total,) = {t[3] for t in nodes}
    # Each batch counts the comparisons and leaves of the ensemble's 4 trees, more steps
    # than its trees: the count grows within a tree, with the time left estimated.
    per_batch = total // batches
    assert per_batch * batches == total and per_batch > 4, nodes
    done = [t[2] for t in nodes]
    assert done[0] == 0 and done == sorted(done), done
    assert {per_batch * (b + 1) for b in range(batches)} <= set(done), done
    within = [t for t in nodes if t[2] % per_batch != 0]
    assert len(within) >= 4 * batches and all(t[4] > 0 for t in within), nodes
    assert nodes[-1][4] == 0


def test_a_callback_cancels_a_tree_predict_after_its_first_node():
    # On one thread the nodes end one after another: a callback that raises after the
    # first stops the rest.
    out = _on_one_thread("""
        import _pynorvanta_cppwrappers as m
        from test_progress import _diabetes_trees_on_simulator
        he, model, inputs = _diabetes_trees_on_simulator(rows=1)
        assert inputs.get_num_batches() == 1
        seen = []

        def cancel(r):
            if r.unit == "nodes":
                seen.append((r.done, r.total))
                if r.done > 0:
                    raise KeyboardInterrupt("enough")

        m.set_progress_callback(cancel)
        try:
            model.predict(m.EncryptedData(he), inputs)
            print("finished", seen)
        except KeyboardInterrupt as e:
            print("cancelled", str(e), seen)
        # The model serves the next call whole.
        m.set_progress_callback(None)
        outputs = m.EncryptedData(he)
        model.predict(outputs, inputs)
        print("served", outputs.get_num_batches())
        """)
    *_, last, served = out
    assert last.startswith("cancelled enough ["), out
    seen = ast.literal_eval(last[len("cancelled enough "):])
    assert seen[-1][0] == 1 < seen[-1][1], seen
    assert served == "served 1", out


def test_encryption_reports_its_batches():
    from he_models import encrypted_on_simulator, logistic_regression
    _, he, model = encrypted_on_simulator(logistic_regression())
    enc = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    seen = _reports(lambda: enc.encode_encrypt(inputs, [np.zeros((16 * 5 - 3, 4))]))
    _assert_counts_up_to(seen, 5, "batches")
    assert seen[0][0] == "ModelIoEncoder.encode_encrypt"

    def stop(r):
        if r.done == 2:
            raise KeyboardInterrupt("enough")

    # Stopped, it appends nothing.
    m.set_progress_callback(stop)
    try:
        with pytest.raises(KeyboardInterrupt, match="enough"):
            enc.encode_encrypt(inputs, [np.zeros((48, 4))])
    finally:
        m.set_progress_callback(None)
    assert inputs.get_num_batches() == 5


def test_a_replaced_callback_is_let_go_of():
    class Callback:
        def __call__(self, report):
            pass

    first, second = Callback(), Callback()
    gone = [weakref.ref(first), weakref.ref(second)]
    m.set_progress_callback(first)
    del first
    m.set_progress_callback(second)
    del second
    gc.collect()
    assert gone[0]() is None
    assert gone[1]() is not None
    m.set_progress_callback(None)
    gc.collect()
    assert gone[1]() is None


class _CallableWithSelf:
    def __call__(self, report):
        pass


@pytest.mark.parametrize("callback, takes", [
    (lambda: None, False),
    (lambda report, extra: None, False),
    (lambda *, report: None, False),
    (lambda report: None, True),
    (lambda report, extra=1: None, True),
    (lambda *reports: None, True),
    (_CallableWithSelf(), True),
    (print, True),          # its signature, where Python tells none, is not held against it
], ids=["none", "two", "keyword only", "one", "one and a default", "any", "object", "print"])
def test_a_callback_that_cannot_take_the_report_is_refused_where_it_is_given(callback, takes):
    from he_models import encrypted_on_simulator, logistic_regression
    if not takes:
        with pytest.raises(TypeError, match=r"^set_progress_callback takes a callable of one "
                           r"argument, the ProgressReport \(lambda report: \.\.\.\); .*\(.*\) "
                           r"cannot be called with one$"):
            m.set_progress_callback(callback)
        # Nothing was set: the next long call runs as before.
        _, he, model = encrypted_on_simulator(logistic_regression())
        inputs = m.EncryptedData(he)
        model.create_model_io_encoder().encode_encrypt(inputs, [np.zeros((16, 4))])
        model.predict(m.EncryptedData(he), inputs)
        return
    try:
        m.set_progress_callback(callback)
    finally:
        m.set_progress_callback(None)


def _run_python(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=600, env={**os.environ, **(env or {})},
                          cwd=os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("with_callback", [False, True], ids=["no callback", "callback"])
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_predicts(with_callback):
    # Started after the main thread's work, the prediction is still running at exit.
    done = _run_python(f"""
        import threading, time
        import numpy as np
        import _pynorvanta_cppwrappers as m
        from he_models import encrypted_on_simulator, logistic_regression
        _, he, model = encrypted_on_simulator(logistic_regression())
        inputs = m.EncryptedData(he)
        model.create_model_io_encoder().encode_encrypt(inputs, [np.zeros((16 * 40, 4))])
        if {with_callback}:
            m.set_progress_callback(lambda r: None)
        started = threading.Event()

        def predict():
            started.set()
            while True:
                model.predict(m.EncryptedData(he), inputs)

        threading.Thread(target=predict, daemon=True).start()
        started.wait()
        time.sleep(0.2)
        print("leaving")
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "leaving\n"
    assert "terminate called" not in done.stderr and "Fatal Python error" not in done.stderr


DISPLAYED = """
    import os, pty, sys
    import numpy as np
    import _pynorvanta_cppwrappers as m
    from he_models import encrypted_on_simulator, logistic_regression
    _, he, model = encrypted_on_simulator(logistic_regression())
    inputs = m.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(inputs, [np.zeros((48, 4))])
    sys.modules["tqdm"] = None   # the plain line, whether tqdm is installed or not
    master, slave = pty.openpty()
    sys.stderr = os.fdopen(slave, "w")
    m.set_progress_display(os.environ["SHOW"] == "1", delay=0)
    model.predict(m.EncryptedData(he), inputs)
    sys.stderr.flush()
    os.set_blocking(master, False)
    seen = b""
    while True:
        try:
            seen += os.read(master, 4096)
        except BlockingIOError:
            break
    print(repr(seen.decode().replace("\\r\\n", "\\n")))
    """


def test_a_terminal_shows_one_line_of_progress_unless_turned_off():
    shown = _run_python(DISPLAYED, env={"SHOW": "1"})
    assert shown.returncode == 0, shown.stderr
    text = eval(shown.stdout)
    assert text.startswith("\r") and text.endswith("\n"), text
    last = text.rstrip("\n").split("\r")[-1].strip()
    assert re.fullmatch(r"LogisticRegression\.predict: 3/3 batches, \d+ s", last), text
    # Turned off, nothing is shown.
    off = _run_python(DISPLAYED, env={"SHOW": "0"})
    assert off.returncode == 0, off.stderr
    assert eval(off.stdout) == ""


EXAMPLE_MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                              "data", "models")


def test_a_neural_network_reports_its_initialisation_and_the_layers_of_each_batch():
    from he_models import requirements
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(), [os.path.join(EXAMPLE_MODELS, "net.onnx")])
    profile = m.HeModel.compile(plain, requirements(batch=4))
    profile.set_not_secure_mockup()
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    reports = []
    m.set_progress_callback(lambda r: reports.append((r.depth, r.task, r.unit, r.done, r.total)))
    try:
        model.encode_encrypt(plain, profile)
        init = list(reports)
        reports.clear()
        inputs = m.EncryptedData(he)
        model.create_model_io_encoder().encode_encrypt(inputs, [np.zeros((4, 8))])
        model.predict(m.EncryptedData(he), inputs)
    finally:
        m.set_progress_callback(None)
    assert init == [(0, "NeuralNet.encode_encrypt", "steps", i, 4) for i in range(5)], init
    layers = [r for r in reports if r[0] == 1]
    assert layers and {r[1:3] for r in layers} == {("NeuralNet.predict", "layers")}, reports
    total = layers[0][4]
    assert total >= 3 and [r[3] for r in layers] == list(range(total + 1))
    assert [r[1:] for r in reports if r[0] == 0][-1][1:] == ("batches", 1, 1)


def test_statistics_report_each_statistic_computed(tmp_path):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(16, 30, 40, 20))
    path = tmp_path / "d.csv"
    path.write_text("x,y\n1,2\n2,4.5\n3,5.5\n")
    data = m.AnalysisData(he)
    data.encode_encrypt(m.AnalysisDataPlain(str(path)))
    stat = m.StatisticsCalculator(he, {"simpleStats": {}, "heatmap": {}})
    stat.set_metadata(data.get_metadata())
    stat.add_data(data)
    seen = _reports(stat.compute)
    assert [s[:4] for s in seen] == [("StatisticsCalculator.compute", "statistics", i, 2)
                                     for i in range(3)]


# Trees of nodes that cost alike (comparisons of their own on a ring of 1024 slots), two
# threads running them side by side: the callback hears of every node as it ends, from
# the first, with the time left estimated from the pace so far. Before, only the nodes of
# the caller's thread reached it, the first after a tree's worth of time, and the first
# node's time stood for all the time so far (100 s where 31.7 s remained).
def test_the_callback_hears_every_node_of_trees_side_by_side_with_the_time_left():
    backend = next((name for name, cls in [("Lattigo_CKKS", "LattigoContext"),
                                           ("SEAL_CKKS", "SealCkksContext"),
                                           ("OpenFHE_CKKS", "OpenFheCkksContext")]
                    if hasattr(m, cls)), None)
    if backend is None:
        pytest.skip("no backend but the simulator in the build")
    here = os.path.dirname(os.path.abspath(__file__))
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import tempfile, time, warnings
        import numpy as np
        import _pynorvanta_cppwrappers as m
        from he_models import complete_trees, requirements
        warnings.simplefilter("ignore")
        hp = m.PlainModelHyperParams()
        hp.feature_ranges = [(-1.0, 1.0)]
        # Stored thresholds: no two nodes share a comparison.
        hp.store_thresholds = True
        plain = m.XGBoostPlain()
        plain.init_from_files(hp, [complete_trees(tempfile.mkdtemp(), 4, 3)])
        x = np.linspace(-1, 1, 4)[:, None]
        req = requirements(options=("{backend}",), batch=len(x))
        req.set_not_secure()
        req.set_fixed_num_slots(1024)
        profile = m.HeModel.compile(plain, req)
        he = m.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        inputs = m.EncryptedData(he)
        model.create_model_io_encoder().encode_encrypt(inputs, [x])
        # Once before, so that the first nodes measured cost as the others (the first
        # of a process take longer, the backend's buffers not yet made).
        model.predict(m.EncryptedData(he), inputs)
        reports = []
        m.set_progress_callback(lambda r: reports.append(
            (time.monotonic(), r.done, r.total, r.elapsed, r.remaining)) if r.depth == 1 else None)
        model.predict(m.EncryptedData(he), inputs)
        end = time.monotonic()
        print(repr([(done, total, elapsed, remaining, end - at)
                    for at, done, total, elapsed, remaining in reports]))
        """)], cwd=here, capture_output=True, text=True, timeout=600,
        env={**os.environ, "OMP_NUM_THREADS": "2",
             "PYTHONPATH": here + os.pathsep + os.environ.get("PYTHONPATH", "")})
    assert res.returncode == 0, res.stderr
    reports = ast.literal_eval(res.stdout.strip().splitlines()[-1])
    (total,) = {r[1] for r in reports}
    # 4 trees of 7 comparisons and their leaves.
    assert total == 4 * (7 + 1), reports
    assert [r[0] for r in reports] == list(range(total + 1)), reports
    # The pace so far: the nodes left at the time a node took on average, counting the
    # nodes that ran at once (the call's time so far over the nodes done).
    paces = [elapsed / done * (total - done) if done else None for done, _, elapsed, _, _ in reports]
    for (done, _, _, remaining, actual), pace in zip(reports, paces):
        print(f"{done}/{total}: about {remaining:.2f} s left, {pace or 0:.2f} s at the pace so "
              f"far, {actual:.2f} s remained")
    # At the first node, the estimate counts the node that ran beside it (half the pace so
    # far, which knows of the one node done): where the first node's time stood for all
    # the time so far, it was the pace so far or more.
    assert reports[1][3] < 3 / 4 * paces[1], reports[:3]
    # From an eighth of the nodes on, while a quarter of them remain, the estimate keeps
    # within 1.5 times of the pace so far. What actually remained is printed, not judged:
    # on a loaded machine the pace drifts within a call, as no estimate can foresee.
    judged = [(r, pace) for r, pace in zip(reports, paces) if total / 8 <= r[0] <= total * 3 / 4]
    assert judged and all(1 / 1.5 <= r[3] / pace <= 1.5 for r, pace in judged), judged
