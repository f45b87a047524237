"""The refusals the library writes itself name the call that was refused as a Python user
writes it (LogisticRegressionPlain.fit, ModelIoEncoder.decrypt_decode_outputs), never by
the C++ name with its "::" but in the texts whose words the C++ API fixes, which carry
the Python name beside them; and every call a message names is one that Python has."""
import os
import re
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import encrypted_on_simulator, logistic_regression


def trainable():
    hp = m.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 1
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    return plain


X = np.linspace(-1, 1, 16).reshape(16, 1)


@pytest.fixture(scope="module")
def encrypted(tmp_path_factory):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.NorvantaWarning)
        profile, he, model = encrypted_on_simulator(logistic_regression(1))
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [X])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    other = m.HeModel.create_context(profile)
    one_row = tmp_path_factory.mktemp("one_row") / "one_row.csv"
    one_row.write_text("x,y\n1,2\n")
    return he, model, encoder, inputs, outputs, other, str(one_row)


def labels_other_than_0_and_1(_):
    trainable().fit([X, np.full((16, 1), 2.0)])


def a_label_not_finite(_):
    trainable().fit([X, np.full((16, 1), np.inf)])


def two_arrays_to_a_plain_predict(_):
    logistic_regression(1).predict([X, X])


def inputs_to_decrypt_decode_outputs(e):
    he, model, encoder, inputs, outputs, other, _ = e
    encoder.decrypt_decode_outputs(inputs)


def inputs_to_decrypt_decode_output(e):
    he, model, encoder, inputs, outputs, other, _ = e
    encoder.decrypt_decode_output(inputs)


def inputs_encrypted_into_outputs(e):
    he, model, encoder, inputs, outputs, other, _ = e
    encoder.encode_encrypt(outputs, [X])


def random_inputs_into_outputs(e):
    he, model, encoder, inputs, outputs, other, _ = e
    encoder.encode_encrypt_random_inputs(outputs, 1)


def outputs_predicted_into_inputs(e):
    he, model, encoder, inputs, outputs, other, _ = e
    model.predict(inputs, inputs)


def predict_from_no_samples(e):
    he, model, encoder, inputs, outputs, other, _ = e
    model.predict(m.EncryptedData(he), m.EncryptedData(he))


def a_batch_of_another_context(e):
    he, model, encoder, inputs, outputs, other, _ = e
    m.EncryptedData(other).add_batch(inputs.get_batch(0))


def a_data_set_of_another_context(e):
    he, model, encoder, inputs, outputs, other, _ = e
    m.EncryptedData(other).add_encrypted_data(inputs)


def inputs_added_to_outputs(e):
    he, model, encoder, inputs, outputs, other, _ = e
    into = m.EncryptedData(he)
    into.add_encrypted_data(outputs)
    into.add_encrypted_data(inputs)


def metadata_of_one_row(path):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(16, 30, 40, 20))
    data = m.AnalysisData(he)
    data.encode_encrypt(m.AnalysisDataPlain(path))
    return he, data.get_metadata()


def a_heatmap_of_one_row(e):
    he, meta = metadata_of_one_row(e[-1])
    m.Heatmap(he).set_metadata(meta)


def simple_statistics_of_one_row(e):
    he, meta = metadata_of_one_row(e[-1])
    m.SimpleStats(he).set_metadata(meta)


def arima(trainable, p, phi):
    hp = m.PlainModelHyperParams()
    hp.trainable, hp.num_samples = trainable, 6
    hp.p, hp.d, hp.num_values_used_for_prediction = p, 0, p if phi else 6
    if phi:
        hp.mu, hp.theta1, hp.varw = 0.05, 0.3, 0.7
        hp.set_phi(phi)
    plain = m.ArimaPlain()
    plain.init(hp, [], [])
    return plain


def a_trainable_arima_predicting(_):
    untrained = arima(True, 1, None)
    untrained.set_predict_mode()
    untrained.predict([np.arange(6.0).reshape(6, 1)])


def an_arima_series_shorter_than_p_plus_1(_):
    arima(False, 3, [0.4, 0.1, 0.1]).predict([np.arange(3.0).reshape(3, 1)])


def an_average_of_no_column(_):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    path = os.path.join(os.path.dirname(_[-1]), "table.csv")
    with open(path, "w") as f:
        f.write("a:NUM\n1\n2\n")
    m.Table(he, path).average_query("x")


def a_shingle_size_of_0(_):
    config = m.RecordLinkageConfig()
    config.set_records_fields(["first", "last"], "first")
    config.set_num_bands_and_size_bands(2, 2)
    m.RecordLinkageRule(config).set_field("last", m.RL_RULE_SIMILAR, 1, 0)


def a_security_level_below_128(_):
    m.HeRunRequirements().set_security_level(127)


def a_scale_set_on_lattigo(_):
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    he = m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement.insecure(1024, 2, 30, 10))
    m.Encoder(he).encode_encrypt([1.0]).set_scale(2.0 ** 30)


def a_binning_report_of_a_row(_):
    from he_models import complete_trees, xgboost_from
    folder = os.path.dirname(_[-1])
    xgboost_from(complete_trees(folder, 1, 1)).binning_report(np.zeros((1, 3)))


CASES = [
    (labels_other_than_0_and_1, ValueError, "LogisticRegressionPlain.fit was given the labels 2"),
    (a_label_not_finite, ValueError, "LogisticRegressionPlain.fit was given inf"),
    (two_arrays_to_a_plain_predict, RuntimeError, "LogisticRegressionPlain.predict takes one array"),
    (inputs_to_decrypt_decode_outputs, ValueError,
     "ModelIoEncoder.decrypt_decode_outputs was given encrypted inputs (written by encode_encrypt)"),
    (inputs_to_decrypt_decode_output, ValueError,
     "ModelIoEncoder.decrypt_decode_output was given encrypted inputs (written by encode_encrypt)"),
    (inputs_encrypted_into_outputs, ValueError,
     "ModelIoEncoder.encode_encrypt would add encrypted inputs"),
    (random_inputs_into_outputs, ValueError,
     "ModelIoEncoder.encode_encrypt_random_inputs would add encrypted inputs"),
    (outputs_predicted_into_inputs, ValueError, "LogisticRegression.predict would add encrypted outputs"),
    (predict_from_no_samples, ValueError,
     "LogisticRegression.predict was given an input data set without samples"),
    (a_batch_of_another_context, ValueError,
     "EncryptedData.add_batch - the batch belongs to another HE context"),
    (a_data_set_of_another_context, ValueError,
     "EncryptedData.add_encrypted_data - the data set belongs to another HE context"),
    (inputs_added_to_outputs, ValueError,
     "EncryptedData.add_encrypted_data would add encrypted inputs to a data set of 1 batch of "
     "encrypted outputs"),
    (a_heatmap_of_one_row, ValueError,
     "Heatmap.set_metadata() failed: the covariances divide by the row count minus 1"),
    (simple_statistics_of_one_row, ValueError,
     "SimpleStats.set_metadata() failed: the variance divides by the row count minus 1"),
    (a_trainable_arima_predicting, ValueError,
     "ArimaPlain.predict - a trainable model has no coefficients to predict with"),
    (an_arima_series_shorter_than_p_plus_1, ValueError,
     "ArimaPlain.predict - the series has 3 values after differencing, but at least p+1=4"),
    (an_average_of_no_column, ValueError, "Table.average_query: the table has no column x"),
    (a_shingle_size_of_0, ValueError,
     "RecordLinkageRule.set_field - shingles size of field last must be at least 1, got 0"),
    (a_security_level_below_128, ValueError, "Setting security level to below 128 is not "
     "allowed. If you intend to run a non-secure example for fast experiments use the method "
     "set_not_secure()."),
    (a_scale_set_on_lattigo, RuntimeError, "CTile.set_scale is not supported by the lattigo "
     "backend"),
    (a_binning_report_of_a_row, ValueError, "XGBoostPlain.binning_report: the batch must be "
     "samples by 1 features"),
]


@pytest.mark.parametrize("mistake, error, start", CASES, ids=[c[0].__name__ for c in CASES])
def test_a_refusal_names_the_python_call(encrypted, mistake, error, start):
    with pytest.raises(error) as refused:
        mistake(encrypted)
    said = str(refused.value)
    assert said.startswith(start), said
    assert "::" not in said, said


def labels_fewer_than_samples(_):
    trainable().fit([X, np.zeros((8, 1))])


def a_count_of_batches_other_than_the_iterations(_):
    hp = m.PlainModelHyperParams()
    hp.trainable, hp.number_of_features = True, 1
    hp.fit_hyper_params.fit_batch_size, hp.fit_hyper_params.number_of_iterations = 4, 2
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    plain.fit([X, np.zeros((16, 1))])


# Texts whose words the C++ API fixes keep them, with the call's Python name beside them.
FIXED = [
    (labels_fewer_than_samples, RuntimeError,
     "LogisticRegressionPlain::fit was called with 16 samples and 8 labels.",
     "LogisticRegressionPlain.fit"),
    (a_count_of_batches_other_than_the_iterations, RuntimeError,
     "LogisticRegressionPlain::fit was called with inputs divided into 4 batches",
     "LogisticRegressionPlain.fit"),
]


@pytest.mark.parametrize("mistake, error, start, python", FIXED,
                         ids=[c[0].__name__ for c in FIXED])
def test_a_fixed_text_has_the_python_call_beside_it(encrypted, mistake, error, start, python):
    with pytest.raises(error) as refused:
        mistake(encrypted)
    said = str(refused.value)
    assert said.startswith(start) and said.endswith(f" ({python} in Python)"), said


SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
# A call named through the library's translation of C++ names (callName, or withPythonName
# beside a fixed text), and one a message names in Python's words:
# "(set_fixed_num_slots)", "(store_thresholds in the hyper-parameters)".
CALL_NAME = re.compile(r'(?:callName\(|withPythonName\([^;]*?,\s*)"([A-Za-z]+(?:::[A-Za-z]+)?)"\)')
PYTHON_NAME = re.compile(r'\((?:ask for it with )?((?:set|get|optimize|store|encode|decrypt|'
                         r'record|create|load|save|add)_[a-z0-9_]+)(?:\)| in )')


def snake(name):
    return re.sub(r"(?<=.)([A-Z])", lambda c: "_" + c.group(1).lower(), name)


def test_every_call_a_message_names_is_one_python_has():
    """A sweep of the library's sources: each call its messages name, through the
    translation of C++ names or in Python's own words, is an attribute of the class it
    names, or of some class of the module (a hyper-parameter's setting among them)."""
    named, python = set(), set()
    for root, _, files in os.walk(SOURCES):
        for name in files:
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(root, name), encoding="utf-8") as f:
                    text = f.read()
                named |= set(CALL_NAME.findall(text))
                python |= set(PYTHON_NAME.findall(text))
    assert len(named) > 20 and len(python) > 5, (named, python)
    classes = [m] + [getattr(m, c) for c in dir(m) if isinstance(getattr(m, c), type)]
    missing = []
    for cpp in sorted(named):
        cls, _, method = cpp.rpartition("::")
        if not cls and isinstance(getattr(m, method, None), type):
            continue  # a class, called by its name to construct it
        owners = [getattr(m, cls, None)] if cls else classes
        if not any(hasattr(owner, snake(method)) for owner in owners):
            missing.append(f"{cpp} ({cls + '.' if cls else ''}{snake(method)})")
    missing += [py for py in sorted(python) if not any(hasattr(c, py) for c in classes)]
    assert missing == [], missing
