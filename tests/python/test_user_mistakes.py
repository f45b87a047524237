"""Mistakes a new user makes, each refused by a sentence that names what is wrong and
what to do: a file that is missing or of another model kind, a value of the wrong type
or that is not a number, pickling, and the smaller cases (bytes after a secret key, an
empty NORVANTA_TEMP_DIR, a compare value beyond 32 bits, compile for a simulator)."""
import errno
import json
import os
import pickle

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

HERE = os.path.dirname(os.path.abspath(__file__))
KERAS = os.path.join(HERE, "..", "ai", "nn", "data", "keras")
XGB_DATA = os.path.join(HERE, "..", "ai", "decision_tree", "data")
LR_WEIGHTS = b'{"coef_": [[0.5, -1.0, 2.0]], "intercept_": [0.25]}'


def mockup():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    return he


def logistic_regression():
    hp = m.PlainModelHyperParams()
    hp.number_of_features = 3
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [LR_WEIGHTS], ["w.json"])
    return plain


# Each loader that takes a path, given one that names nothing.
MISSING = {
    "XGBoostPlain": lambda p: m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(),
                                                               [p + ".json"]),
    "LogisticRegressionPlain": lambda p: m.LogisticRegressionPlain().init_from_files(
        m.PlainModelHyperParams(), [p + ".json"]),
    # The import names its stage and nests the cause.
    "NeuralNetPlain ONNX": lambda p: m.NeuralNetPlain().init_from_files(m.PlainModelHyperParams(),
                                                                       [p + ".onnx"]),
    "load_ctile_from_file": lambda p: m.load_ctile_from_file(mockup(), p),
    "HeContext.load_from_file": lambda p: m.MockupContext().load_from_file(p),
}


@pytest.mark.parametrize("loader", list(MISSING))
def test_a_missing_file_is_both_file_not_found_and_runtime_error(loader, tmp_path):
    path = str(tmp_path / "absent")
    with pytest.raises(FileNotFoundError) as e:
        MISSING[loader](path)
    assert isinstance(e.value, RuntimeError) and type(e.value) is m.MissingFileError
    assert e.value.errno == errno.ENOENT
    assert e.value.filename.startswith(path)
    assert f"Failed to open file {e.value.filename}" in str(e.value)


# A file that exists but cannot be opened stays a plain RuntimeError.
def test_a_file_that_cannot_be_opened_is_not_missing(tmp_path):
    with pytest.raises(RuntimeError) as e:
        m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(), [str(tmp_path)])
    assert not isinstance(e.value, FileNotFoundError)


@pytest.mark.parametrize("content, kind", [
    (LR_WEIGHTS.decode(), "coef_, intercept_: the weights of a logistic regression, which "
                          "LogisticRegressionPlain reads"),
    (open(os.path.join(KERAS, "dense_k3.json")).read(),
     "the architecture of a Keras model, which NeuralNetPlain reads"),
])
def test_a_file_of_another_model_kind_names_the_kind_expected(content, kind, tmp_path):
    path = tmp_path / "model.json"
    path.write_text(content)
    with pytest.raises(RuntimeError) as e:
        m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(), [str(path)])
    assert str(e.value).startswith(
        "XGBoostPlain reads an xgboost model saved as JSON (Booster.save_model(\"model.json\")), "
        "whose top level holds \"learner\"; this file's holds ")
    assert kind in str(e.value)


@pytest.mark.parametrize("name, tail", [
    ("model.pkl", "the extension .pkl, a pickled Python object, which is not read: load it in "
                  "Python and save its booster with save_model(\"model.json\") (a scikit-learn "
                  "model's is get_booster())"),
    ("model.onnx", "the extension .onnx"),
    ("model", "no extension"),
])
def test_a_file_xgboost_plain_cannot_read_is_told_what_it_reads(name, tail, tmp_path):
    path = tmp_path / name
    path.write_bytes(b"\x80\x04K\x01.")
    with pytest.raises(RuntimeError) as e:
        m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(), [str(path)])
    assert str(e.value) == ("XGBoostPlain reads an xgboost model saved as JSON (a .json file, "
                            "written by save_model(\"model.json\")); the provided file named "
                            f"{path} has {tail}")


# An xgboost model whose trees are not a list, as a hand edit can leave it.
def test_a_model_without_its_list_of_trees_says_where_xgboost_writes_it(tmp_path):
    with open(os.path.join(XGB_DATA, "diabetes_sex_stump.json")) as f:
        model = json.load(f)
    model["learner"]["gradient_booster"]["model"]["trees"] = {}
    path = tmp_path / "model.json"
    path.write_text(json.dumps(model))
    with pytest.raises(RuntimeError) as e:
        m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(), [str(path)])
    assert str(e.value) == ("XGBoostPlain: the file has no list of the trees at "
                            "learner.gradient_booster.model.trees, where xgboost's save_model "
                            "writes one; the file is not a model as xgboost writes it")


@pytest.mark.parametrize("target, attribute, value, text", [
    (m.PlainModelHyperParams, "number_of_features", "4",
     "PlainModelHyperParams.number_of_features must be of type int, not str ('4' given)"),
    (m.PlainModelHyperParams, "min_rand_value", "low",
     "PlainModelHyperParams.min_rand_value must be of type float, not str ('low' given)"),
    (m.PlainModelHyperParams, "trainable", "yes",
     "PlainModelHyperParams.trainable must be of type bool, not str ('yes' given)"),
    (lambda: m.HeConfigRequirement.insecure(8, 3, 30, 10), "num_slots", 2.5,
     "HeConfigRequirement.num_slots must be of type int, not float (2.5 given)"),
])
def test_a_value_of_the_wrong_type_names_the_attribute(target, attribute, value, text):
    obj = target()
    before = getattr(obj, attribute)
    with pytest.raises(TypeError) as e:
        setattr(obj, attribute, value)
    assert str(e.value) == text
    assert getattr(obj, attribute) == before


@pytest.mark.parametrize("data, where", [
    ([np.array([[1.0, "x", 2.0]])], "'x' at inputs[0][0][1]"),
    ([[[1.0, 2.0, 3.0], [4.0, 5.0, "six"]]], "'six' at inputs[0][1][2]"),
    ((np.zeros((2, 3)), np.array([[0.5, None, b"??"]], dtype=object)),
     "bytes(len=2) at inputs[1][0][2]"),
])
def test_a_value_that_is_not_a_number_is_named_with_its_position(data, where):
    with pytest.raises(TypeError) as e:
        logistic_regression().predict(list(data))
    assert str(e.value) == (f"predict(): the value {where} is not a number: the data must hold "
                            "numbers only (ints, floats or numeric strings)")


# Numeric strings convert as numpy converts them, so the data is read.
def test_numeric_strings_are_read_as_numbers():
    plain = logistic_regression()
    got = plain.predict([np.array([["1", "0.5", "-2"]])])[0]
    assert np.allclose(got, plain.predict([np.array([[1.0, 0.5, -2.0]])])[0])


SAVED_FORM = ("save it with save_to_buffer() and load the bytes with load_from_buffer(), or use "
              "save_to_file() and load_from_file()")


@pytest.mark.parametrize("make, advice", [
    (logistic_regression, "a plain model is read from its model files: keep them (or their "
                          "bytes) and read them again with init_from_files() (or init()); "
                          "compiled and encrypted, the model (an HeModel) saves with "
                          "save_to_buffer()"),
    (mockup, SAVED_FORM),
    (lambda: m.Encoder(mockup()).encode_encrypt([1.0] * 8), SAVED_FORM),
    (m.HeProfile, "write it with to_string() and read it back with from_string()"),
])
def test_pickling_points_to_the_saved_form(make, advice):
    obj = make()
    with pytest.raises(TypeError) as e:
        pickle.dumps(obj)
    assert str(e.value) == f"cannot pickle '{type(obj).__name__}' object: {advice}"


@pytest.mark.parametrize("backend", ["SEAL_CKKS", "OpenFHE_CKKS"])
@pytest.mark.parametrize("extra", [1, 7, 64, None], ids=["1", "7", "64", "a second key"])
def test_bytes_after_a_secret_key_are_refused_by_their_count(backend, extra):
    try:
        he = m.HeContext.create(backend, m.HeConfigRequirement.insecure(1024, 2, 40, 20))
    except RuntimeError as e:
        pytest.skip(f"{backend} not in this build: {e}")
    key = he.save_secret_key()
    after = key if extra is None else bytes(range(extra))
    fresh = m.load_he_context(he.save_to_buffer())
    with pytest.raises(RuntimeError) as e:
        fresh.load_secret_key(key + after)
    assert str(e.value) == (f"The buffer holds {len(after)} bytes after the object loaded from "
                            f"its first {len(key)} bytes")


@pytest.mark.parametrize("value, text", [
    (2 ** 31, "The value to seek 2147483648 must fit in 32 bits (-2147483648 to 2147483647)"),
    (-2 ** 31 - 1, "The value to seek -2147483649 must fit in 32 bits (-2147483648 to 2147483647)"),
])
def test_a_compare_value_beyond_32_bits_names_the_range(value, text):
    table = m.Table(mockup())
    with pytest.raises(ValueError) as e:
        table.create_compare_value(value, 8)
    assert str(e.value) == text


def test_compile_for_a_simulator_says_what_to_compile_for():
    req = m.HeRunRequirements()
    req.set_he_context_options(["Mockup_Mockup"])
    with pytest.raises(RuntimeError) as e:
        m.HeModel.compile(logistic_regression(), req)
    assert ("The Mockup_Mockup context states no range of slot counts, which compile needs to "
            "choose its parameters: compile for a context that states one (Lattigo_CKKS or "
            "OpenFHE_CKKS), then run on a simulator with the profile found "
            "(profile.set_not_secure_mockup())") in str(e.value)


# The copy of a weight stream goes under NORVANTA_TEMP_DIR, else to the system's
# temporary directory: a variable that is empty or names nothing is refused, saying so.
@pytest.mark.parametrize("value, text", [
    ("", "NORVANTA_TEMP_DIR is set to the empty string, which names no directory: set it to a "
         "directory that exists, or unset it for the system's temporary directory"),
    ("/nonexistent/t9", "NORVANTA_TEMP_DIR names \"/nonexistent/t9\", which does not exist: "
                        "temporary directories are made in a directory that exists, which the "
                        "library does not create; create it, or unset the variable for the "
                        "system's temporary directory"),
])
def test_the_temporary_directory_of_a_weight_stream_is_refused_by_what_it_names(value, text,
                                                                                 monkeypatch):
    weights = open(os.path.join(KERAS, "dense_k2.h5"), "rb").read()
    arch = open(os.path.join(KERAS, "dense_k2.json"), "rb").read()
    monkeypatch.setenv("NORVANTA_TEMP_DIR", value)
    with pytest.raises(RuntimeError) as e:
        m.NeuralNetPlain().init(m.PlainModelHyperParams(), [weights, arch], ["w.h5", "a.json"])
    assert text in str(e.value)


# A value beyond the square root of a double's range makes the squares overflow, which is
# no noise: the refusal says so and asks for a smaller scale, never a larger one.
def test_statistics_of_a_column_whose_squares_overflow_say_so(tmp_path):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(16, 30, 40, 20))
    path = tmp_path / "d.csv"
    path.write_text("x,y\n1,2\n2,4.5\n3,1e300\n4,8.1\n5,9.7\n")
    data = m.AnalysisData(he)
    data.encode_encrypt(m.AnalysisDataPlain(str(path)))
    stats = m.SimpleStats(he)
    stats.set_metadata(data.get_metadata())
    stats.add_data(data.get_data())
    out = stats.compute().decrypt_decode()
    assert out["variance"]["x"] == pytest.approx(2.5)
    assert out["variance"]["y"] is None
    assert out["refused"]["variance"]["y"] == (
        "The squares of column y exceed what a double holds (their sum is inf, the column's mean "
        "2e+299), so its variance, std, confidence interval, skewness and kurtosis are withheld. "
        "The moment scale used was 1; scale the column down before encrypting it, or compute the "
        "statistics again with a smaller \"moment_scales\" entry for y, about 5e-300.")
