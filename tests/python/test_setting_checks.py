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

import numpy as np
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


# What each number of a requirement takes: -1 stands for "not set" (a context's init
# refuses it where it needs the field), a security level of 0 for an insecure context.
REQUIREMENT = {
    "num_slots": ints(1, unset=True), "multiplication_depth": ints(0, unset=True),
    "fractional_part_precision": ints(1, unset=True),
    "integer_part_precision": ints(0, unset=True), "plaintext_modulus": ints(1, unset=True),
    # Any level: the backends round it up (SEAL serves 100 or -5 at 128) or refuse it.
    "security_level": lambda v: is_int(v) and -2**31 <= v < 2**31,
}
# The arguments of HeConfigRequirement(...) and insecure(...), at values taken.
REQUIREMENT_ARGS = {"num_slots": 64, "multiplication_depth": 2,
                    "fractional_part_precision": 30, "integer_part_precision": 10}


def test_every_number_of_a_requirement_has_a_row():
    assert sorted(numeric_properties(m.HeConfigRequirement)) == sorted(REQUIREMENT)


@pytest.mark.parametrize("field", sorted(REQUIREMENT))
def test_a_requirement_field_takes_what_its_row_says_where_it_is_set(field):
    # Each stored 0 and -1 (and every 32-bit integer) until HeContext.create refused it,
    # named as in C++ ("The requirement's numSlots is -1 (not set)").
    takes = REQUIREMENT[field]
    for value in BAD + [-1, 100, 128]:
        req = m.HeConfigRequirement.insecure(64, 2, 30, 10)
        before = repr(req)
        if takes(value):
            setattr(req, field, value)
            assert getattr(req, field) == value
            continue
        with pytest.raises((ValueError, TypeError)) as refused:
            setattr(req, field, value)
        assert_clear(refused.value, field)
        assert repr(req) == before
        if field not in REQUIREMENT_ARGS:
            continue
        args = {**REQUIREMENT_ARGS, field: value}
        for make in (m.HeConfigRequirement, m.HeConfigRequirement.insecure):
            with pytest.raises((ValueError, TypeError)) as refused:
                make(**args)
            assert_clear(refused.value, field)


BACKEND_CHILD = textwrap.dedent("""
    import sys, _pynorvanta_cppwrappers as m
    backend = sys.argv[1]
    for field in ("num_slots", "multiplication_depth", "fractional_part_precision",
                  "integer_part_precision", "security_level", "plaintext_modulus"):
        for value in (0, -3, 100, 2**31 - 1):
            req = m.HeConfigRequirement.insecure(4096, 2, 30, 10)
            try:
                setattr(req, field, value)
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
        # What no backend takes is refused where it is set; the rest by the backend in
        # its own words (slots, depth) or taken.
        if not REQUIREMENT[field](int(value)):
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


# Where an object of each class with a flag among its properties comes from.
FLAG_OWNERS = {
    "BootstrapConfig": m.BootstrapConfig,
    "HeConfigRequirement": lambda: m.HeConfigRequirement.insecure(64, 2, 30, 10),
    "HeTraits": lambda: m.MockupContext().get_traits(),
    "PlainModelHyperParams": m.PlainModelHyperParams,
    "PrintOptions": m.get_print_options,
    "PublicFunctions": m.PublicFunctions,
}
# A flag once took any number's truth value or None: NaN, infinity and -1 read as True
# (hp.trainable = float("nan") trained a model), None as False.
NOT_BOOLS = [0, 1, -1, 1.0, math.nan, math.inf, None, "yes", np.float64(1), np.int64(0)]


def flag_properties():
    for name in dir(m):
        cls = getattr(m, name)
        if isinstance(cls, type):
            for attr, prop in vars(cls).items():
                if isinstance(prop, property) and prop.fset is not None and \
                        prop.fget.__doc__.splitlines()[0].endswith("-> bool"):
                    yield name, attr


def test_every_flag_has_an_owner():
    assert {cls for cls, _ in flag_properties()} == set(FLAG_OWNERS)


@pytest.mark.parametrize("cls, name", sorted(flag_properties()))
def test_a_flag_takes_a_bool_and_nothing_else(cls, name):
    target = FLAG_OWNERS[cls]()
    before = getattr(target, name)
    for value in NOT_BOOLS:
        with pytest.raises(TypeError, match=rf"^{cls}\.{name} must be of type bool, not ") \
                as refused:
            setattr(target, name, value)
        assert_clear(refused.value, name)
        assert getattr(target, name) is before
    try:
        for value in (True, False, np.True_, np.False_):
            setattr(target, name, value)
            assert getattr(target, name) is bool(value)
    finally:
        setattr(target, name, before)  # the print options are the process's


@pytest.mark.parametrize("call", [
    lambda v: m.HeRunRequirements().set_model_encrypted(v),
    lambda v: m.TTDim(4, 8).set_interleaved(v),
    lambda v: m.TTDim(4, 8).set_are_unused_slots_unknown(v),
])
def test_a_bool_parameter_takes_a_bool_and_nothing_else(call):
    for value in NOT_BOOLS:
        with pytest.raises(TypeError, match=r"must be bool, not "):
            call(value)
    for value in (True, np.False_):
        call(value)


# Calls that take one number, beside values taken for the others: what each number may be.
CALLS = {
    ("Padding2d", "left"): (lambda v: m.Padding2d(v, 0, 0, 0), ints(0)),
    ("Padding2d", "down"): (lambda v: m.Padding2d().set(0, 0, 0, v), ints(0)),
    ("Padding2d.up", "up"): (lambda v: setattr(m.Padding2d(), "up", v), ints(0)),
    ("TTDim.set_interleaved", "external_size_divisor"):
        (lambda v: m.TTDim(4, 8).set_interleaved(True, v), ints(1)),
    ("RecordLinkageConfig.set_num_bands_and_size_bands", "num_bands"):
        (lambda v: m.RecordLinkageConfig().set_num_bands_and_size_bands(v, 2), ints(1, 1000)),
    ("RecordLinkageConfig.set_num_bands_and_size_bands", "size_bands"):
        (lambda v: m.RecordLinkageConfig().set_num_bands_and_size_bands(2, v), ints(1, 1000)),
}


@pytest.mark.parametrize("what, param", sorted(CALLS))
def test_a_call_takes_what_its_row_says_and_refuses_the_rest(what, param):
    # A negative padding, a divisor of 0 and bands of 0 or -1 were taken without a word.
    call, takes = CALLS[(what, param)]
    for value in BAD + [-1, 1, 7]:
        if takes(value):
            call(value)
            continue
        with pytest.raises((ValueError, TypeError)) as refused:
            call(value)
        assert_clear(refused.value, param)


def test_every_padding_amount_is_checked_where_it_is_set():
    for side in ("left", "right", "up", "down"):
        padding = m.Padding2d(1, 2, 3, 4)
        with pytest.raises(ValueError, match=f"^The {side} padding of Padding2d is -2: a "
                                             f"padding is 0 or more$"):
            setattr(padding, side, -2)
        with pytest.raises(ValueError, match=f"^The {side} padding"):
            padding.set(*(-2 if s == side else 0 for s in ("left", "right", "up", "down")))
        assert (padding.left, padding.right, padding.up, padding.down) == (1, 2, 3, 4)


# Methods that set a value from an array, with where an object comes from and what each
# takes; every such method of the module has a row.
ARRAYS = [np.ones(3), np.ones((2, 2)), np.ones((2, 2, 2)), 3.0, None, np.array([1.0, math.nan]),
          np.array([]), ["a", "b"], np.array([1.5, 2.0]), np.array([-1, 2]), np.array([2**40])]


def whole_ints(v):
    a = np.asarray(v, dtype=object)
    return a.size == 0 or all(isinstance(x, (int, float, np.integer, np.floating)) and
                              not isinstance(x, bool) and float(x).is_integer() and
                              -2**31 <= x < 2**31 for x in a.ravel())


def finite_numbers(v):
    a = np.asarray(v, dtype=object)
    return all(isinstance(x, (int, float, np.integer, np.floating)) and
               math.isfinite(x) for x in a.ravel())


ARRAY_SETTERS = {
    ("KMeansPlain", "set_centroids"): (m.KMeansPlain, lambda v: np.ndim(v) == 2),
    ("PlainModelHyperParams", "set_phi"): (m.PlainModelHyperParams, finite_numbers),
    ("PublicFunctions", "set_rotation_steps"): (m.PublicFunctions, whole_ints),
    ("MultiPartyConfig", "set_key_owners_ids"): (m.MultiPartyConfig, whole_ints),
}


def array_setters():
    for name in dir(m):
        cls = getattr(m, name)
        if isinstance(cls, type):
            for attr, method in vars(cls).items():
                doc = getattr(method, "__doc__", None) or ""
                if attr.startswith("set_") and re.search(r"numpy|ArrayLike", doc.split("->")[0]):
                    yield name, attr


def test_every_method_that_sets_an_array_has_a_row():
    assert set(array_setters()) == set(ARRAY_SETTERS)


@pytest.mark.parametrize("cls, method", sorted(ARRAY_SETTERS))
def test_an_array_setter_takes_what_its_row_says_and_refuses_the_rest(cls, method):
    # KMeansPlain.set_centroids gave an array of another shape, a number or None
    # "src/norvanta/ai/kmeans/KMeansPlain.cpp:66: setCentroids: Assertion failed: ...".
    make, takes = ARRAY_SETTERS[(cls, method)]
    for value in ARRAYS:
        if takes(value):
            getattr(make(), method)(value)
            continue
        with pytest.raises((ValueError, TypeError)) as refused:
            getattr(make(), method)(value)
        assert_clear(refused.value, "")
        text = str(refused.value)
        assert method in text or "phi" in text, text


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


ARIMA_UNSET = [
    ({"trainable": True, "num_values_used_for_prediction": 4}, "num_samples"),
    ({"trainable": True, "num_samples": 8}, "num_values_used_for_prediction"),
    ({"num_values_used_for_prediction": 4, "theta1": 0.3}, "mu"),
    ({"num_values_used_for_prediction": 4, "mu": 0.1, "theta1": 0.3}, "set_phi"),
]


@pytest.mark.parametrize("settings, named", ARIMA_UNSET)
def test_an_arima_left_without_a_setting_it_needs_is_refused_naming_it(settings, named):
    # Each was "src/norvanta/ai/arima/ArimaPlain.cpp:56: doInit: Assertion failed: ...".
    hp = m.PlainModelHyperParams()
    for name, value in settings.items():
        setattr(hp, name, value)
    with pytest.raises(ValueError, match=rf"^ArimaPlain\.init needs .*{named}") as refused:
        m.ArimaPlain().init(hp, [], [])
    assert_clear(refused.value, "")


def test_a_model_given_as_its_content_for_its_file_name_is_refused_in_short(tmp_path):
    # The whole JSON was quoted as the file's name, 1,928 characters.
    content = json.dumps({"coef_": [[0.125] * 300], "intercept_": [0.5]}).encode()
    hp = m.PlainModelHyperParams()
    for call in (lambda: m.LogisticRegressionPlain().init_from_files(hp, [content]),
                 lambda: m.PlainModel.create(hp, [content])):
        with pytest.raises(ValueError, match=rf'^The file name "\{{"coef_": .*\.\.\." is '
                                             rf'{len(content)} bytes long') as refused:
            call()
        assert len(str(refused.value)) < 300


@pytest.mark.parametrize("trainable, length, message", [
    (False, 2, "forecast of p = 2 after d = 1 differencings reads p \\+ d values, and "
               "num_values_used_for_prediction is 2: set it to 3 or more"),
    (True, 4, "fit of p = 2 after d = 1 differencings needs p \\+ d \\+ 2 samples, and "
              "num_samples is 4: set it to 5 or more"),
])
def test_an_encrypted_arima_of_too_short_a_series_is_refused_by_compile(trainable, length,
                                                                        message):
    # Compile answered a profile, and the encrypted model stopped at "Assertion failed:
    # nullifySlotsPlain.size() > p ..." when it predicted, "numAveragedVals > 0" when it fit.
    hp = m.PlainModelHyperParams()
    hp.trainable, hp.p, hp.d, hp.num_samples = trainable, 2, 1, length
    hp.num_values_used_for_prediction = 0 if trainable else length
    hp.mu, hp.theta1 = 0.1, 0.3
    hp.set_phi([0.2, 0.1])
    plain = m.ArimaPlain()
    plain.init(hp, [], [])
    req = m.HeRunRequirements()
    req.set_he_context_options(["Lattigo_CKKS"])
    with pytest.raises(ValueError, match=f"^An encrypted ARIMA {message}$"):
        m.HeModel.compile(plain, req)
