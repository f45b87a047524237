"""Progress lines of the slow steps: bootstrappable initialisation when the requirement's
bootstrap configuration is verbose, and saving a context with verbose=True. Nothing is
printed otherwise. Encrypted predict and fit report their progress, between batches
and steps, to the callable set with set_progress_callback."""
import re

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


def _reports(call):
    """The (task, done, total) of each progress report that call makes."""
    seen = []
    m.set_progress_callback(lambda r: seen.append((r.task, r.unit, r.done, r.total, r.elapsed,
                                                   r.remaining)))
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
    assert seen[0][0] == "LogisticRegression::predict"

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
