"""What compile says: each refusal and notice comes once, as a CompileWarning attributed to
the calling line, so that every None it returns comes with a warning and nothing is said
twice; a verbose model also prints them on stdout among its progress lines; and the encode
that compiles carries compile's refusal as its exception's cause."""
import json
import os
import re
import shutil
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import logistic_regression, requirements

pytestmark = pytest.mark.backends

TREES = os.path.join(os.path.dirname(__file__), "..", "ai", "decision_tree", "data")

NOTHING_FEASIBLE = ("Couldn't find any feasible HE profile for Lattigo_CKKS: none of its contexts "
                    "fits the model and the run requirements; the reasons below name the limit "
                    "each candidate broke\nPrinting representative reasons for not finding a "
                    "feasible HE profile:\n")
OVER_THE_LIMITS = ("Couldn't find any HE profile that meets the HE run requirements with respect "
                   "to memory and/or timing. Consider optimizing for a smaller batch size or "
                   "relaxing your memory and/or timing HE run requirements.\nFound the following "
                   "feasible profile that does not meet the HE run requirements:\n")
FIXED_BATCH = ("Model defines mode that leaves no freedom to choose a batch size, ignoring the "
               "requested batch size.")
# A tree's mode holds its batch: a smaller one is no way out.
FIXED_OVER_THE_LIMITS = ("Couldn't find any HE profile that meets the HE run requirements with "
                         "respect to memory and/or timing. The model fixes its batch of ")


def stump(**settings):
    hp = m.PlainModelHyperParams()
    hp.feature_ranges = [(-0.05, 0.06)]
    for key, value in settings.items():
        setattr(hp, key, value)
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(TREES, "diabetes_sex_stump.json")])
    return plain


def tile_layout_of_two_dimensions():
    req = requirements(batch=None)
    req.set_fixed_tile_layout(m.TTShape([64, 64]))
    return req


def one_microsecond_of_prediction():
    req = requirements()
    req.set_max_predict_cpu_time(1)
    return req


def compiled(plain, req, capfd):
    """compile's answer, its stdout and the CompileWarnings it gave, each checked to be
    attributed to this file."""
    capfd.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profile = m.HeModel.compile(plain, req)
    said = [w for w in caught if w.category is m.CompileWarning]
    assert all(w.filename == __file__ for w in said), [(w.filename, w.lineno) for w in said]
    return profile, capfd.readouterr().out, [str(w.message) for w in said]


@pytest.mark.parametrize("req, headline, reason", [
    (tile_layout_of_two_dimensions, NOTHING_FEASIBLE,
     "requires 3D tiles, which are not compatible with a fixed tile layout"),
    (one_microsecond_of_prediction, OVER_THE_LIMITS, "Estimated predict CPU time"),
], ids=["nothing-feasible", "over-a-time-limit"])
def test_a_none_from_compile_comes_as_one_warning(req, headline, reason, capfd):
    plain = logistic_regression()
    profile, out, said = compiled(plain, req(), capfd)
    assert profile is None
    # One warning (a time limit broke no memory limit), and nothing on stdout.
    assert len(said) == 1 and said[0].startswith(headline) and reason in said[0], said
    assert out == ""
    # A verbose model prints the same lines once among its progress lines.
    plain.set_verbose(True)
    profile, out, again = compiled(plain, req(), capfd)
    assert profile is None and again == said
    assert out.count(said[0] + "\n") == 1, out


def test_an_unfiltered_failed_compile_shows_its_lines_once(run_python):
    res = run_python(
        "import _pynorvanta_cppwrappers as m\n"
        "from he_models import logistic_regression, requirements\n"
        "req = requirements(batch=None)\n"
        "req.set_fixed_tile_layout(m.TTShape([64, 64]))\n"
        "print('compiled:', m.HeModel.compile(logistic_regression(), req))\n",
        env_extra={"PYTHONWARNINGS": ""})
    assert res.returncode == 0, res.stderr
    assert "compiled: None" in res.stdout
    shown = res.stdout + res.stderr
    for line in (NOTHING_FEASIBLE.splitlines()[0], "Printing representative reasons",
                 "requires 3D tiles, which are not compatible with a fixed tile layout"):
        assert shown.count(line) == 1, shown


def test_the_fixed_batch_notice_comes_as_a_warning_beside_a_profile(capfd):
    profile, out, said = compiled(stump(), requirements(), capfd)
    assert isinstance(profile, m.HeProfile)
    assert said == [FIXED_BATCH] and out == ""
    # Without a requested batch size there is nothing to ignore.
    profile, out, said = compiled(stump(), requirements(batch=None), capfd)
    assert isinstance(profile, m.HeProfile) and said == [] and out == ""


BACKENDS = [(name, cls) for name, cls in (("Lattigo_CKKS", "LattigoContext"),
                                           ("SEAL_CKKS", "SealCkksContext"),
                                           ("OpenFHE_CKKS", "OpenFheCkksContext"))]


@pytest.mark.parametrize("backend, cls", BACKENDS, ids=[b for b, _ in BACKENDS])
@pytest.mark.parametrize("limit", [None, "set_max_predict_cpu_time", "set_max_inference_memory"])
def test_every_none_comes_with_a_warning_on_every_backend(backend, cls, limit, capfd):
    if not hasattr(m, cls):
        pytest.skip(f"{backend} is not in the build")
    req = requirements((backend,))
    if limit is not None:
        getattr(req, limit)(1)
    profile, out, said = compiled(logistic_regression(), req, capfd)
    assert out == ""
    assert len(said) == (1 if profile is None else 0), said


@pytest.mark.parametrize("limit, causes", [
    ("set_max_predict_cpu_time", [FIXED_OVER_THE_LIMITS]),
    ("set_max_inference_memory", [FIXED_OVER_THE_LIMITS, "no profile fits the memory: the "
                                  "estimated peak memory of the nearest feasible profile"]),
], ids=["time", "memory"])
def test_the_compiling_encode_carries_the_refusal_as_its_cause(limit, causes):
    req = requirements()
    req.set_model_encrypted(False)
    getattr(req, limit)(1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.NorvantaWarning)
        with pytest.raises(RuntimeError) as refused:
            m.XGBoost().encode(files=[os.path.join(TREES, "diabetes_sex_stump.json")],
                               he_run_req=req)
    e = refused.value
    assert str(e) == "HeModel - was unable to compile a model."
    # (The memory of a busy machine may add its verdict below a refusal for time.)
    for cause in causes:
        e = e.__cause__
        assert isinstance(e, RuntimeError) and str(e).startswith(cause), str(e)


# What no refusal shows: a key of the measures files, the words of an error that one
# would carry, a class of the library, or the advice that names nothing to change.
MEASURE_KEY = re.compile(r"\b(?:time|time_gpu|size)\.[A-Za-z]+\.\d+\.\d+")
INTERNAL = ("Error retrieving", "RunStats", "benchmarks", "Consider using a different library",
            "XGBoostPlain", "LogisticRegressionPlain", "HeProfileOptimizer", "ProfileSearcher")


def assert_in_words(text):
    assert not MEASURE_KEY.search(text), text
    for word in INTERNAL:
        assert word not in text, (word, text)


def default_trees():
    """xgboost's 3-tree model read with default settings: its comparisons take depth 19."""
    x = np.loadtxt(os.path.join(TREES, "objectives_x.csv"), delimiter=",", ndmin=2)
    hp = m.PlainModelHyperParams()
    hp.feature_ranges = [(float(lo), float(hi)) for lo, hi in zip(x.min(axis=0), x.max(axis=0))]
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(TREES, "xgboost_binary_logistic.json")])
    return plain


@pytest.mark.parametrize("backend, cls", BACKENDS, ids=[b for b, _ in BACKENDS])
def test_a_refusal_for_depth_names_the_settings_that_would_meet_it(backend, cls, capfd):
    if not hasattr(m, cls):
        pytest.skip(f"{backend} is not in the build")
    # 4096 slots at 128 bits hold depth 5 at most on every backend, with 30 fractional bits
    # on lattigo's set of that size.
    req = requirements((backend,), batch=None)
    req.set_fixed_num_slots(4096)
    req.set_fractional_part_precision(30, True)
    profile, out, said = compiled(default_trees(), req, capfd)
    assert profile is None and len(said) == 1, said
    head = said[0].splitlines()[0]
    assert head.startswith(f"Couldn't find any feasible HE profile for {backend}: the model needs "
                           "multiplication depth "), head
    for setting in ("store_thresholds", "more slots: ", "(set_fixed_num_slots)"):
        assert setting in head, (setting, head)
    others = [b for b, c in BACKENDS if b != backend and hasattr(m, c)]
    for other in others:
        assert f"another backend: {other} allows depth " in head, head
    assert_in_words(said[0])


def test_a_refusal_for_a_cost_never_measured_names_the_measuring(tmp_path, monkeypatch, capfd):
    """A measures file without any time of encrypt: nothing can price a run, whose inputs
    are encrypted, and the refusal says which cost is missing and what measures it, in
    words."""
    backend, cls, name = next(((b, c, n) for (b, c), n in zip(BACKENDS, ("lattigo", "seal",
                                                                          "openfhe-ckks"))
                               if hasattr(m, c)))
    resources = tmp_path / "resources"
    shutil.copytree(os.environ.get("NORVANTA_RESOURCES_DIR",
                                   os.path.join(os.path.dirname(__file__), "..", "..", "resources")),
                    resources)
    path = resources / "optimizer" / f"{name}.json"
    measures = json.loads(path.read_text())
    path.write_text(json.dumps({k: v for k, v in measures.items()
                                if not k.startswith("time.encrypt.")}))
    monkeypatch.setenv("NORVANTA_RESOURCES_DIR", str(resources))
    profile, out, said = compiled(logistic_regression(), requirements((backend,)), capfd)
    assert profile is None and len(said) == 1, said
    head = said[0].splitlines()[0]
    library = backend.split("_")[0].lower()
    assert "its measures on this machine hold no cost of encrypt" in head, head
    assert f"measuring it (bench/write_{library}_measures.sh)" in head, head
    assert_in_words(said[0])


def test_a_refusal_for_precision_names_the_precision_that_fits(capfd):
    """Lattigo's set of 4096 slots at 128 bits holds 30 fractional bits: 36 fit no depth."""
    if not hasattr(m, "LattigoContext"):
        pytest.skip("Lattigo_CKKS is not in the build")
    req = requirements(("Lattigo_CKKS",), batch=None)
    req.set_fixed_num_slots(4096)
    profile, out, said = compiled(default_trees(), req, capfd)
    assert profile is None and len(said) == 1, said
    head = said[0].splitlines()[0]
    assert head.startswith("Couldn't find any feasible HE profile for Lattigo_CKKS: no context of it "
                           "at 4096 slots holds 36 fractional and 10 integer bits at security "
                           "level 128"), head
    assert "fewer fractional bits: 30 (set_fractional_part_precision)" in head, head
    # Its set of 8192 slots holds 34 bits, that of 16384 slots 40.
    assert "more slots: 16384 hold them (set_fixed_num_slots)" in head, head
    assert_in_words(said[0])



@pytest.mark.parametrize("setting, head, way_out", [
    (lambda r: r.set_security_level(256),
     "security level 256 is more than it offers for 36 fractional and 10 integer bits at any "
     "slot count from 512 to 32768: 128 at most (lattigo's parameter sets are 128-bit secure",
     "security level 128 (set_security_level)"),
    (lambda r: r.set_fractional_part_precision(60),
     "no context of it at any slot count from 512 to 32768 holds 60 fractional and 10 integer "
     "bits at security level 128", "fewer fractional bits: 45 (set_fractional_part_precision)"),
], ids=["security", "precision"])
def test_an_infeasible_requirement_is_refused_once_per_cause_naming_the_way_out(
        setting, head, way_out, capfd):
    """A 64-feature logistic regression asks lattigo for what no context of it holds: the
    refusal names the requirement, what lattigo offers instead and the setting that meets
    it, once per cause over the seven slot counts tried, with no negative depth."""
    if not hasattr(m, "LattigoContext"):
        pytest.skip("Lattigo_CKKS is not in the build")
    req = requirements(("Lattigo_CKKS",))
    setting(req)
    profile, out, said = compiled(logistic_regression(64), req, capfd)
    assert profile is None and len(said) == 1, said
    first = said[0].splitlines()[0]
    assert first.startswith(f"Couldn't find any feasible HE profile for Lattigo_CKKS: {head}"), \
        first
    assert way_out in first, first
    if "security" in way_out:
        others = [b for b, c in BACKENDS if b != "Lattigo_CKKS" and hasattr(m, c)]
        for other in others:
            assert f"another backend: {other} offers security level 256 for them at " in first
    reasons = said[0].split("**********\n")[1:]
    assert 1 <= len(reasons) <= 2, said[0]
    for word in ("-1", "depth 0 is", "regardless of"):
        assert word not in said[0], (word, said[0])
    assert_in_words(said[0])


def test_a_memory_refusal_of_a_fixed_batch_names_the_settings_and_backends_that_fit(capfd):
    """A tree's batch is its mode's: refused for memory on lattigo, the stump is told what
    shrinks it (its own store_thresholds) and which backends have a profile within the
    same limit, each with its peak, where it was told to optimise for a smaller batch.
    Each way named is checked by compiling it under that limit; the limit lies between
    the stump's peaks on lattigo with and without stored thresholds, taken side by side."""
    if not hasattr(m, "LattigoContext"):
        pytest.skip("Lattigo_CKKS is not in the build")

    def limited(backend, limit=None):
        req = requirements((backend,), batch=None)
        if limit is not None:
            req.set_max_inference_memory(limit)
        return req

    def peak(plain, req):
        profile, _, _ = compiled(plain, req, capfd)
        return profile and int(json.loads(profile.to_string())["measures"]["peak_memory"])

    default = peak(stump(), limited("Lattigo_CKKS"))
    stored = peak(stump(store_thresholds=True), limited("Lattigo_CKKS"))
    assert stored < default
    limit = (stored + default) // 2
    profile, out, said = compiled(stump(), limited("Lattigo_CKKS", limit), capfd)
    assert profile is None
    refusal = [text for text in said if text.startswith("Couldn't find")]
    assert len(refusal) == 1, said
    head = refusal[0].splitlines()[0]
    assert head.startswith(FIXED_OVER_THE_LIMITS), head
    assert "smaller batch size" not in head, head
    assert ("What would meet them: store the model's thresholds (store_thresholds in the "
            "hyper-parameters), estimated peak ") in head, head
    for backend in [b for b, c in BACKENDS if b != "Lattigo_CKKS" and hasattr(m, c)]:
        fits = peak(stump(), limited(backend, limit))
        assert (f"another backend: {backend}, estimated peak " in head) == bool(fits), \
            (backend, head)
    assert_in_words(refusal[0])
