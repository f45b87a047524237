"""Every numeric setting is refused where it is set: by its setter, by the loader of the
JSON that holds it, or by the init that takes it, before anything runs. A refusal is a
ValueError or TypeError that names the setting and says what it takes, never an
assertion's text, a source path or a death. The settings are read from the classes
themselves (the bound properties and the methods' signatures), so that a new one without a
row here fails the walk; the rows say what each setting takes."""
import json
import math
import re
import textwrap

import pytest

import _pynorvanta_cppwrappers as m

# 0, a negative, NaN, infinity, 2^63 (beyond any C++ integer of a setting) and a wrong type.
BAD = [0, -3, math.nan, math.inf, 2**63, "ten"]


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def ints(low, high=2**31 - 1, unset=False):
    """Integers from low to high; with unset, -1 ("none") besides."""
    return lambda v: is_int(v) and (low <= v <= high or (unset and v == -1))


def numbers(low=-math.inf, high=math.inf, above=False, nan=False):
    """Finite numbers from low (excluded when above) to high; with nan, NaN ("none")."""
    def takes(v):
        if not isinstance(v, (int, float)) or isinstance(v, bool):
            return False
        if math.isnan(v):
            return nan
        return math.isfinite(v) and v <= high and (v > low if above else v >= low)
    return takes


def power_of_two(v):
    return is_int(v) and 1 <= v < 2**31 and v & (v - 1) == 0


FIT = {"fit_batch_size": ints(1), "learning_rate": numbers(0, above=True),
       "number_of_iterations": ints(1), "number_of_epochs": ints(1)}
PLAIN = {
    "min_rand_value": numbers(), "max_rand_value": numbers(), "sparse_rate": numbers(0, 1),
    "number_of_features": ints(1, unset=True), "number_of_classes": ints(1),
    "linear_regression_min_x": numbers(), "linear_regression_max_x": numbers(),
    "linear_regression_mean_x": numbers(), "linear_regression_std_x": numbers(0),
    "inverse_approximation_precision": ints(1), "p": ints(1, 10), "d": ints(0, 1),
    "q": ints(1, 1), "num_values_used_for_prediction": ints(0, unset=True),
    "num_samples": ints(0, unset=True), "mu": numbers(nan=True), "theta1": numbers(nan=True),
    "varw": numbers(0, nan=True), "num_centers": ints(1, unset=True),
    "features_scale_target": numbers(0, above=True), "features_bin_size": ints(1),
    "grep": ints(0), "frep": ints(0), "number_of_cached_nodes": ints(0),
    "num_accounts": ints(0), "aml_delta": numbers(0, 1), "aml_iterations": ints(0),
}
# The training keys that only a JSON file sets.
FIT_FILE_ONLY = {"maxTreeDepth": ints(0, unset=True), "xgboostTensorsT2": power_of_two,
                 "xgboostLambda": numbers(0), "xgboostMinChildWeight": numbers(0),
                 "xgboostMinSplitLoss": numbers(0), "inverseBitResolution": ints(1)}
# Keys whose property is not the key in snake case.
KEYS = {"grep": "gRep", "frep": "fRep"}


def numeric_properties(cls):
    """The properties of cls whose getter gives an int or a float (None too)."""
    found = []
    for name, attr in vars(cls).items():
        if isinstance(attr, property):
            returns = attr.fget.__doc__.splitlines()[0].rsplit("-> ", 1)[1]
            if returns in ("int", "float", "int | None"):
                found.append(name)
    return found


def numeric_parameters(method):
    """(name, default given) of the int and float parameters of a bound method."""
    signature = method.__doc__.splitlines()[0]
    params = re.findall(r"(\w+): ([\w.| ]+?)(?: = [^,)]+)?[,)]", signature)
    return [name for name, kind in params
            if kind.strip() in ("int", "typing.SupportsFloat | typing.SupportsIndex")]


def assert_clear(error, name):
    """A refusal in words: every word of the setting's name (a_b_c) in the message, and
    no assertion's text, source path or text of the JSON library."""
    text = str(error)
    assert "Assertion failed" not in text, text
    assert not re.search(r"[\w/]+\.(cpp|h|hpp|go)\b", text), text
    assert "json.exception" not in text, text
    lower = text.lower()
    for word in name.lower().split("_"):
        assert word in lower, (name, text)


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float)
                      and math.isnan(a) and math.isnan(b))


def owner(hp, name):
    return hp.fit_hyper_params if name in FIT else hp


def test_every_numeric_property_has_a_row():
    assert sorted(numeric_properties(m.FitHyperParams)) == sorted(FIT)
    assert sorted(numeric_properties(m.PlainModelHyperParams)) == sorted(PLAIN)


@pytest.mark.parametrize("name", sorted({**FIT, **PLAIN}))
def test_a_hyper_parameter_takes_what_its_row_says_and_refuses_the_rest(name):
    takes = {**FIT, **PLAIN}[name]
    for value in BAD:
        hp = m.PlainModelHyperParams()
        target = owner(hp, name)
        before = getattr(target, name)
        if takes(value):
            setattr(target, name, value)
            assert same(getattr(target, name), value), value
            continue
        with pytest.raises((ValueError, TypeError)) as refused:
            setattr(target, name, value)
        assert_clear(refused.value, name)
        assert same(getattr(target, name), before), value


def camel(name):
    head, *rest = name.split("_")
    return KEYS.get(name, head + "".join(word.capitalize() for word in rest))


@pytest.mark.parametrize("key, takes", sorted(
    [(camel(n), t) for n, t in {**FIT, **PLAIN}.items()] + list(FIT_FILE_ONLY.items())))
def test_a_json_buffer_is_checked_as_the_setters_check(key, takes):
    fit = key in FIT_FILE_ONLY or key in {camel(n) for n in FIT}
    # JSON text holds no NaN or infinity; it holds booleans and fractions.
    for value in [0, -3, 2**63, "ten", True, 2.5]:
        line = json.dumps({key: value}).encode()
        hp = m.PlainModelHyperParams()
        buffer = line + b"\n" if fit else b"\n" + line + b"\n"
        if takes(value):
            hp.load_from_buffer(buffer)
            continue
        with pytest.raises(ValueError) as refused:
            hp.load_from_buffer(buffer)
        shown = next((n for n in {**FIT, **PLAIN} if camel(n) == key),
                     re.sub(r"(?<!^)([A-Z])", r"_\1", key).lower())
        assert_clear(refused.value, shown)
        assert "got " in str(refused.value)


def test_a_json_file_is_checked_and_named(tmp_path):
    path = tmp_path / "hp.json"
    path.write_text(json.dumps({"trainable": True, "fitBatchSize": 0}))
    hp = m.PlainModelHyperParams()
    with pytest.raises(ValueError, match=r"fit_batch_size must be an integer of 1 or more, "
                                         r"got 0 \(file .*hp\.json\)"):
        hp.load(str(path))
    assert hp.trainable is False and hp.fit_hyper_params.fit_batch_size is None


# What each number that a run requirement's setter takes may be.
RUN = {
    ("optimize_for_batch_size", "batch_size"): lambda v: ints(1)(v) or v == -1,
    ("set_security_level", "security_level"): ints(128),
    ("set_integer_part_precision", "integer_part_precision"): ints(0),
    ("set_fractional_part_precision", "fractional_part_precision"): ints(1),
    ("set_circuit_optimization", "num_threads"): ints(1, unset=True),
    ("set_circuit_optimization", "memory_limit"): ints(1, unset=True),
    ("set_circuit_optimization", "gpu_workers"): ints(0),
    ("set_circuit_optimization", "gpu_memory_limit"): ints(1, unset=True),
    ("set_fixed_num_slots", "fixed_num_slots"): power_of_two,
    ("set_system_spec", "client_parallelization_speedup"): numbers(0, above=True),
    ("set_system_spec", "server_parallelization_speedup"): numbers(0, above=True),
    ("set_system_spec", "client_upload_speed"): ints(1, 2**63 - 1),
    ("set_system_spec", "server_upload_speed"): ints(1, 2**63 - 1),
    ("set_aes_key_size", "key_size"): lambda v: v in (128, 192, 256) and is_int(v),
}
LIMITS = [n for n in vars(m.HeRunRequirements) if n.startswith("set_max_")]
# The other arguments of a call, at values taken.
VALID = {"client_parallelization_speedup": 4.0, "server_parallelization_speedup": 16.0,
         "client_upload_speed": 1000, "server_upload_speed": 1000}


def run_setters():
    for name, method in vars(m.HeRunRequirements).items():
        if callable(method) and method.__doc__ and not name.startswith("_"):
            for param in numeric_parameters(method):
                yield name, param


def test_every_number_a_run_requirement_takes_has_a_row():
    rows = set(RUN) | {(n, n[len("set_"):]) for n in LIMITS}
    assert set(run_setters()) == rows
    assert len(LIMITS) == 14


def call_with(r, method, param, value):
    """Calls the setter with value for param and values taken for the others."""
    call = getattr(r, method)
    others = {p: VALID[p] for p in numeric_parameters(call) if p in VALID and p != param}
    if method == "set_circuit_optimization":
        others["circuit_optimization"] = True
    call(**others, **{param: value})


@pytest.mark.parametrize("method, param", sorted(run_setters()))
def test_a_run_requirement_takes_what_its_row_says_and_refuses_the_rest(method, param):
    takes = RUN.get((method, param), ints(1, 2**63 - 1))
    for value in BAD:
        r = m.HeRunRequirements()
        before = repr(r)
        if takes(value):
            call_with(r, method, param, value)
            continue
        with pytest.raises((ValueError, TypeError)) as refused:
            call_with(r, method, param, value)
        assert_clear(refused.value, param)
        assert repr(r) == before


@pytest.mark.parametrize("field", numeric_properties(m.HeConfigRequirement))
def test_a_requirement_field_below_minus_one_is_refused_by_the_context_init(field):
    for value in BAD + [100]:
        req = m.HeConfigRequirement.insecure(64, 2, 30, 10)
        if not is_int(value) or value >= 2**31:
            with pytest.raises(TypeError) as refused:
                setattr(req, field, value)
            assert_clear(refused.value, field)
            continue
        setattr(req, field, value)  # the field stores any 32-bit integer
        # A backend rounds a security level up to one it provides (SEAL: 100 and -3 to 128).
        refused_values = set() if field == "security_level" else {-3}
        he = m.MockupContext()
        if value not in refused_values:
            try:
                he.init(req)
            except (ValueError, RuntimeError) as e:  # a backend's own refusal
                assert_clear(e, field.split("_")[0])
            continue
        with pytest.raises(ValueError) as refused:
            he.init(req)
        assert_clear(refused.value, field)
        he.init(m.HeConfigRequirement.insecure(64, 2, 30, 10))  # left as it was: not initialised


BACKEND_CHILD = textwrap.dedent("""
    import sys, _pynorvanta_cppwrappers as m
    backend = sys.argv[1]
    for field in ("num_slots", "multiplication_depth", "fractional_part_precision",
                  "integer_part_precision", "security_level", "plaintext_modulus"):
        for value in (0, -3, 100, 2**31 - 1):
            req = m.HeConfigRequirement.insecure(4096, 2, 30, 10)
            setattr(req, field, value)
            try:
                m.HeContext.create(backend, req)
                print(field, value, "ok", flush=True)
            except (ValueError, RuntimeError) as e:
                print(field, value, type(e).__name__, str(e).replace("\\n", " "), flush=True)
""")


@pytest.mark.parametrize("backend", ["Lattigo_CKKS", "SEAL_CKKS", "OpenFHE_CKKS"])
def test_no_requirement_value_ends_the_process_on_a_backend(backend, run_python):
    if not m.HeContext.is_registered_context(backend):
        pytest.skip(f"{backend} is not in this build")
    done = run_python(BACKEND_CHILD.replace("sys.argv[1]", repr(backend)))
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert len(lines) == 24, lines
    for line in lines:
        field, value, outcome = line.split(" ", 3)[:3]
        if outcome != "ok":
            assert_clear(line, "")
        # No backend takes them: refused before any backend looks, or by the backend in
        # its own words (slots, depth).
        if value == "-3" and field != "security_level":
            assert outcome != "ok", line
            if field not in ("num_slots", "multiplication_depth"):
                ours = f"{field} {value} ValueError The requirement's {field} is "
                assert line.startswith(ours), line


FIT_CHILD = textwrap.dedent("""
    import numpy as np, _pynorvanta_cppwrappers as m
    for field, value in (("fit_batch_size", 0), ("fit_batch_size", -4),
                         ("number_of_epochs", 0), ("number_of_iterations", 0)):
        hp = m.PlainModelHyperParams()
        hp.trainable, hp.number_of_features, hp.init_random_weights = True, 4, True
        hp.fit_hyper_params.fit_batch_size = 16
        try:
            setattr(hp.fit_hyper_params, field, value)
        except ValueError as e:
            print(field, value, "setter:", e, flush=True)
        key = {"fit_batch_size": "fitBatchSize", "number_of_epochs": "numberOfEpochs",
               "number_of_iterations": "numberOfIterations"}[field]
        try:
            hp.load_from_buffer(('{"%s": %d}' % (key, value)).encode() + b"\\n")
        except ValueError as e:
            print(field, value, "file:", e, flush=True)
            continue
        plain = m.LogisticRegressionPlain()
        plain.init(hp, [], [])
        x = np.random.default_rng(0).normal(size=(32, 4))
        plain.fit([x, (x[:, :1] > 0).astype(float)])
        r = m.HeRunRequirements()
        r.set_he_context_options(["Lattigo_CKKS"])
        print(field, value, "ran:", m.HeModel.compile(plain, r) is not None, flush=True)
""")


def test_a_fit_setting_that_once_ended_the_process_is_refused_where_it_is_set(run_python):
    done = run_python(FIT_CHILD)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert len(lines) == 8, lines
    for line in lines:
        field, value, route, text = line.split(" ", 3)
        assert route in ("setter:", "file:"), line
        assert re.search(field + r" must be an integer of 1 or more, got " + value, text), line


STATISTICS = {
    ("histogram", "bins"): ints(1),
    ("histogram", "grep"): ints(1),
    ("histogram", "frep"): ints(1),
    # Beside an upper bound of 10 and a lower bound of -5.
    ("histogram", "lower_bounds"): lambda v: numbers()(v) and v < 10,
    ("histogram", "upper_bounds"): numbers(-5, above=True),
    ("simpleStats", "confidence_level"): lambda v: numbers(0, above=True)(v) and v < 1,
    # The output divides by the square of a kurtosis scale and the cube of a moment scale.
    ("simpleStats", "kurtosis_scales"): lambda v: numbers()(v) and v != 0,
    ("simpleStats", "moment_scales"): numbers(0, above=True),
}


def statistic_config(statistic, key, value):
    if key == "lower_bounds":
        return {statistic: {key: {"x": value}, "upper_bounds": {"x": 10}}}
    if key == "upper_bounds":
        return {statistic: {key: {"x": value}, "lower_bounds": {"x": -5}}}
    if key.endswith("_scales"):
        return {statistic: {key: {"x": value}}}
    return {statistic: {key: value}}


@pytest.mark.parametrize("statistic, key", sorted(STATISTICS))
def test_a_statistic_setting_takes_what_its_row_says_and_refuses_the_rest(statistic, key):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(1024, 40, 30, 10))
    for value in BAD + [True, 2.5]:
        config = statistic_config(statistic, key, value)
        if STATISTICS[(statistic, key)](value):
            m.StatisticsCalculator(he, config)
            continue
        with pytest.raises(ValueError) as refused:
            m.StatisticsCalculator(he, config)
        assert_clear(refused.value, key.split("_")[0])


def values(hp):
    return repr({name: getattr(owner(hp, name), name) for name in [*FIT, *PLAIN, "trainable"]})


def hp_file(tmp_path, text):
    path = tmp_path / "hp.json"
    path.write_text(text if isinstance(text, str) else json.dumps(text))
    return path


# What a hyper-parameter file gives: the properties read back, or the refusal's text. A key
# spelled as in Python, or unknown, was ignored and the default stayed; a flag given a
# string or null got "[json.exception.type_error.302] type must be boolean, but is string".
HP_FILES = [
    ({"fit_batch_size": 4, "number_of_features": 3, "grep": 5},
     {"fit_batch_size": 4, "number_of_features": 3, "grep": 5}),
    ({"learningRate": 0.25, "initRandomWeights": True},
     {"learning_rate": 0.25, "init_random_weights": True}),
    ({"fit_batch_size": 0}, "fit_batch_size must be an integer of 1 or more, got 0"),
    ({"number_of_features": -5}, "number_of_features must be -1 (none) or an integer of 1 or "
                                 "more, got -5"),
    ({"learning_rate": None}, "learning_rate must be a finite, positive number, got null"),
    ({"num_features": 4}, 'holds the key "num_features", which names no hyper-parameter; the '
                          'keys near it: number_of_features'),
    ({"fitBatchSize": 2, "fit_batch_size": 2}, '"fit_batch_size" and "fitBatchSize", two '
                                               'spellings of one key'),
    ({"trainable": "yes"}, 'trainable must be true or false, got "yes"'),
    ({"trainable": None}, "trainable must be true or false, got null"),
    ({"verbose": 1}, "verbose must be true or false, got 1"),
    ({"model_subclass": 5}, "model_subclass must be a string, got 5"),
    ({"logistic_regression_activation": "relu"}, 'logistic_regression_activation must be one '
                                                 'of "sigmoid_poly_3_approximation", '),
    ({"feature_ranges": [[0, 1], [2]]}, "feature_ranges must be a list of [minimum, maximum] "
                                        "pairs of numbers, got [[0,1],[2]]"),
    ({"phi": "x"}, 'phi must be a list of finite numbers, got "x"'),
    ([1, 2], "holds a JSON array, not an object of hyper-parameters"),
    ('{"mu": NaN}', "is not valid JSON at line 1, column 8: .* \\(JSON text holds no NaN or "
                    "infinity: write null for a NaN that a key takes\\)"),
    ('{"mu": 1e400}', "holds the number 1e400, beyond the range of a double"),
]


@pytest.mark.parametrize("given, read", HP_FILES, ids=lambda x: str(x)[:40])
def test_a_hyper_parameter_file_reads_every_key_or_says_what_it_did_not(given, read, tmp_path):
    path = hp_file(tmp_path, given)
    hp = m.PlainModelHyperParams()
    if isinstance(read, dict):
        hp.load(path)
        for name, value in read.items():
            assert getattr(owner(hp, name), name) == value, name
        return
    with pytest.raises((ValueError, RuntimeError)) as refused:
        hp.load(path)
    text = str(refused.value)
    pattern = read if isinstance(given, str) else re.escape(read)
    assert re.search(pattern, text), text
    assert text.endswith(f"(file {path})")
    assert_clear(refused.value, "")
    assert values(hp) == values(m.PlainModelHyperParams())  # nothing changed


@pytest.mark.parametrize("buffer, read", [
    (b'{"number_of_epochs": 2}\n{"init_random_weights": true}\n',
     {"number_of_epochs": 2, "init_random_weights": True}),
    (b'{"trainable": true}\n', 'The first line of the hyper-parameters holds the key '
                               '"trainable" of PlainModelHyperParams, which go on the second line'),
    (b'\n{"number_of_epochs": 2}\n', 'The second line of the hyper-parameters holds the key '
                                     '"number_of_epochs" of FitHyperParams, which go on the '
                                     'first line'),
    (b'\n{"nope": 1}\n', 'The second line of the hyper-parameters holds the key "nope", '
                         'which names no hyper-parameter'),
])
def test_a_hyper_parameter_buffer_reads_every_key_or_says_what_it_did_not(buffer, read):
    hp = m.PlainModelHyperParams()
    if isinstance(read, dict):
        hp.load_from_buffer(buffer)
        for name, value in read.items():
            assert getattr(owner(hp, name), name) == value, name
        return
    with pytest.raises(ValueError, match=f"^{re.escape(read)}$"):
        hp.load_from_buffer(buffer)
