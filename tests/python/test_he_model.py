"""The main road of an encrypted model from Python: compile a plain model, create its
context, encrypt the model, encrypt numpy inputs, predict, decrypt, save and load."""
import gc
import json
import os
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import (encrypted_on_simulator, kmeans, logistic_regression, requirements,
                       xgboost_from)

# The test command runs this file again without the optional backends.
pytestmark = pytest.mark.backends

TREES = os.path.join(os.path.dirname(__file__), "..", "ai", "decision_tree", "data")


@pytest.fixture(scope="module")
def road():
    """A 4-feature logistic regression encrypted on the simulator, its encoder and data."""
    plain = logistic_regression()
    profile, he, model = encrypted_on_simulator(plain)
    return plain, profile, he, model, model.create_model_io_encoder()


@pytest.mark.parametrize("mockup", [False, True], ids=["lattigo", "simulator"])
def test_the_main_road_end_to_end(mockup):
    plain = logistic_regression()
    profile = m.HeModel.compile(plain, requirements())
    assert isinstance(profile, m.HeProfile)
    if mockup:
        profile.set_not_secure_mockup()
    he = m.HeModel.create_context(profile)
    assert isinstance(he, m.MockupContext if mockup else m.LattigoContext)
    model = plain.get_empty_he_model(he)
    assert type(model) is m.LogisticRegression
    model.encode_encrypt(plain, profile)
    enc = m.ModelIoEncoder(model)
    x = np.random.default_rng(1).uniform(-1, 1, (16, 4))
    inputs = m.EncryptedData(he)
    enc.encode_encrypt(inputs, [x])
    res = m.EncryptedData(he)
    model.predict(res, inputs)
    model.predict(res, inputs)
    assert res.get_num_batches() == 2 * inputs.get_num_batches()
    (out,) = enc.decrypt_decode_outputs(res)
    (expected,) = plain.predict([x])
    assert out.shape[0] == 32
    assert np.allclose(out[:16], expected, atol=1e-3) and np.allclose(out[16:], expected, atol=1e-3)

    loaded = m.load_he_model(he, model.save_to_buffer())
    assert type(loaded) is m.LogisticRegression
    loaded_enc = m.load_io_encoder(he, enc.save_to_buffer())
    assert type(loaded_enc) is m.ModelIoEncoder
    again = m.EncryptedData(he)
    loaded.predict(again, inputs)
    assert np.allclose(loaded_enc.decrypt_decode_output(again), expected, atol=1e-3)


@pytest.mark.skipif(not hasattr(m, "SealCkksContext"), reason="SEAL backend not in the build")
def test_a_seal_requirement_compiles_and_predicts_as_plain():
    # The optimiser prices a SEAL context by its rotation keys too: without their
    # measured sizes no SEAL profile was feasible.
    plain = logistic_regression()
    profile = m.HeModel.compile(plain, requirements(("SEAL_CKKS",)))
    assert isinstance(profile, m.HeProfile)
    he = m.HeModel.create_context(profile)
    assert isinstance(he, m.SealCkksContext)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    enc = m.ModelIoEncoder(model)
    x = np.random.default_rng(2).uniform(-1, 1, (16, 4))
    inputs = m.EncryptedData(he)
    enc.encode_encrypt(inputs, [x])
    res = m.EncryptedData(he)
    model.predict(res, inputs)
    assert np.allclose(enc.decrypt_decode_output(res), plain.predict([x])[0], atol=1e-3)


def test_compile_halves_a_batch_whose_peak_is_above_the_limit():
    def peak(profile):
        return int(json.loads(profile.to_string())["measures"]["peak_memory"])

    plain = logistic_regression(200)
    small = m.HeModel.compile(plain, requirements(batch=1024))
    large = m.HeModel.compile(plain, requirements(batch=16384))
    assert 0 < peak(small) < peak(large)
    req = requirements(batch=16384)
    req.set_max_inference_memory(peak(small))
    with warnings.catch_warnings():
        warnings.simplefilter("error", m.MemoryWarning)
        chosen = m.HeModel.compile(plain, req)
    assert chosen.get_optimal_batch_size() <= 1024
    assert peak(chosen) <= peak(small)


def test_compile_gives_none_when_nothing_is_feasible(capfd):
    req = requirements()
    req.set_max_inference_memory(1)
    # The refusal says why in warnings a caller can catch: the memory's, naming estimate
    # and limit (by the call that sets it, as Python names it), the nearest profile and
    # that no smaller batch fits, and compile's; nothing on stdout. A limit of a byte
    # reads as one, not "0 MB".
    with pytest.warns(m.MemoryWarning, match=r"the estimated peak memory of the nearest "
                      r"feasible profile, .* bytes\), is above the limit on inference memory "
                      r"\(set_max_inference_memory\), 1 byte\. The nearest feasible "
                      r"profile: \d+ slots, .*\. No batch size fits: at the smallest tried, 1 "
                      r"sample, the estimated peak memory, [\d.]+ [KMG]B \(\d+ bytes\), is above "
                      r"the limit on inference memory \(set_max_inference_memory\), 1 byte, "
                      r"the same at every batch tried; raise the limit on inference memory"):
        with pytest.warns(m.CompileWarning, match="Found the following feasible profile that "
                          "does not meet the HE run requirements"):
            assert m.HeModel.compile(logistic_regression(), req) is None
    assert capfd.readouterr().out == ""
    with pytest.raises(TypeError):
        m.HeModel.compile(None, req)
    # The natural next line hands that None on: the refusal says what it means.
    with pytest.raises(ValueError, match="^create_context was given None instead of a profile: "
                                         "HeModel.compile returns None when no context option"):
        m.HeModel.create_context(None)


WRONG_SHAPE = (r"^Expecting shape \[any,4\] but found \[16,5\]: .* any marks a dimension of "
               r"any size \(the batch of samples\)")


@pytest.mark.parametrize("inputs, message, plain_message", [
    # One array where a list of arrays belongs: its 16 rows arrive as 16 inputs. Plain
    # predict speaks of its samples alone.
    (np.zeros((16, 4)), r"^The model requires 1 input\(s\), 16 input\(s\) given: pass a list "
                        r"with one array per model input \(\[x\] for a model of one input",
     r"^LogisticRegressionPlain\.predict takes one array, the samples: 16 given; pass \[x\] "
     r"\(an array passed alone counts each of its rows as an input\)$"),
    ([np.zeros((16, 5))], WRONG_SHAPE, WRONG_SHAPE),
])
def test_wrong_inputs_are_explained(road, inputs, message, plain_message):
    plain, profile, he, model, enc = road
    with pytest.raises(RuntimeError, match=message):
        enc.encode_encrypt(m.EncryptedData(he), inputs)
    with pytest.raises(RuntimeError, match=plain_message):
        plain.predict(inputs)


def test_the_file_name_form_creates_and_keeps_its_own_context():
    path = os.path.join(TREES, "xgboost.json")
    req = requirements()
    req.set_model_encrypted(False)
    model = m.XGBoost()
    model.encode(files=[path], he_run_req=req)
    with pytest.raises(RuntimeError, match="get_created_he_context"):
        model.get_he_context()
    he = model.get_created_he_context()
    assert isinstance(he, m.LattigoContext)
    assert model.get_he_context() is he and model.get_created_he_context() is he
    # The requirements are checked before anything is read, so these show which form
    # was chosen without building a context.
    with open(path, "rb") as f:
        buf = f.read()
    with pytest.raises(RuntimeError, match="modelEncrypted=false"):
        m.XGBoost().encode_encrypt([buf], ["model.json"], req)
    with pytest.raises(RuntimeError, match="modelEncrypted=false"):
        m.XGBoost().encode_encrypt(files=[path], he_run_req=req, hyper_params=m.PlainModelHyperParams())
    with pytest.raises(TypeError):
        m.XGBoost().encode_encrypt([bytearray(buf)], ["model.json"], req)


@pytest.mark.parametrize("features", [200, 7, 3])
def test_a_profile_refuses_a_model_of_other_features(road, features):
    _, profile, he, _, _ = road
    again = m.HeProfile()
    again.from_string(profile.to_string())
    other = logistic_regression(features)
    model = other.get_empty_he_model(he)
    # Refused before the model is marked: a second call is refused for the same reason.
    for p in (profile, again, profile):
        with pytest.raises(ValueError, match=r"^The HE profile does not match the model: its "
                           r"input shape 0 \(-1 at the batch dimension\) is \[-1, 4\], the "
                           rf"model's is \[-1, {features}\]: compile this model"):
            model.encode_encrypt(other, p)


def test_members_on_a_model_built_on_a_context(road):
    plain, profile, he, model, enc = road
    assert model.get_created_he_context() is None and model.get_he_context() is he
    p1, p2 = model.get_profile(), model.get_profile()
    assert p1 is not p2 and p1.to_string() == p2.to_string() == profile.to_string()
    p1.set_not_secure()
    assert model.get_profile().to_string() == p2.to_string()
    assert model.is_fit_mode() is False
    assert model.get_can_switch_between_predict_fit_modes() is False
    assert isinstance(model.get_fit_hyperparams(), m.FitHyperParams)
    assert model.get_fit_hyperparams() is not model.get_fit_hyperparams()
    assert m.HeModel.create_context is model.create_context
    with pytest.raises(RuntimeError, match="already been initialized"):
        model.encode_encrypt(plain, profile, [np.zeros((2, 4))])


def test_refused_calls_leave_the_objects_as_they_were(road):
    plain, profile, he, model, enc = road
    res = m.EncryptedData(he)
    inputs = m.EncryptedData(he)
    enc.encode_encrypt(inputs, [np.zeros((16, 4))])
    with pytest.raises(TypeError):
        model.predict(res, m.EncryptedBatch(he))
    with pytest.raises(TypeError):
        model.predict(None, inputs)
    other = m.MockupContext()
    other.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    with pytest.raises(ValueError):
        model.predict(m.EncryptedData(other), inputs)
    with pytest.raises(ValueError):
        enc.encode_encrypt(m.EncryptedData(other), [np.zeros((16, 4))])
    with pytest.raises(ValueError):
        model.predict(m.EncryptedBatch(other), inputs.get_batch(0))
    foreign = m.EncryptedData(other)
    foreign.add_batch(m.EncryptedBatch(other))
    for outputs in (foreign, foreign.get_batch(0)):
        with pytest.raises(ValueError, match="context"):
            enc.decrypt_decode_outputs(outputs)
    for decrypt in (enc.decrypt_decode_outputs, enc.decrypt_decode_output):
        with pytest.raises(ValueError, match="^ModelIoEncoder was given output data without "
                           "batches to decrypt: pass the data that the model's predict filled$"):
            decrypt(m.EncryptedData(he))
    with pytest.raises(RuntimeError, match="requires 1 input"):
        enc.encode_encrypt(inputs, [np.zeros((16, 4))] * 2)
    assert res.get_num_batches() == 0 and inputs.get_num_batches() == 1
    with pytest.raises(RuntimeError, match="predict mode"):
        model.fit(inputs)
    with pytest.raises(RuntimeError, match="predict mode"):
        model.fit(inputs, None)


def test_two_python_threads_predict_side_by_side(road):
    plain, _, he, model, enc = road
    x = np.random.default_rng(3).uniform(-1, 1, (320, 4))
    inputs = m.EncryptedData(he)
    enc.encode_encrypt(inputs, [x])
    alone = m.EncryptedData(he)
    model.predict(alone, inputs)
    expected = enc.decrypt_decode_output(alone)

    results = [m.EncryptedData(he) for _ in range(2)]
    spans = [0.0, 0.0]
    errors = []
    go = threading.Event()

    def run(i):
        go.wait()
        start = time.perf_counter()
        try:
            model.predict(results[i], inputs)
        except Exception as e:  # reported below, on the test's thread
            errors.append(e)
        spans[i] = time.perf_counter() - start

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    go.set()
    # This thread keeps running while the predictions do: a call that held the
    # interpreter lock would stop it for a whole prediction.
    ticks = [time.perf_counter()]
    while any(t.is_alive() for t in threads):
        ticks.append(time.perf_counter())
    for t in threads:
        t.join()
    assert not errors
    for res in results:
        assert np.array_equal(enc.decrypt_decode_output(res), expected)
    # A call holding the lock would leave a gap as long as a whole prediction; a
    # loaded machine may pause this thread, but not for nearly that long.
    assert max(b - a for a, b in zip(ticks, ticks[1:])) < 0.9 * min(spans)


def test_encrypted_data_loads_in_the_models_context(road):
    _, _, he, model, enc = road
    data = m.EncryptedData(he)
    enc.encode_encrypt(data, [np.ones((16, 4))])
    buf = data.save_to_buffer()
    loaded = model.load_encrypted_data(buf)
    assert loaded.get_num_batches() == 1 and loaded.save_to_buffer() == buf
    with pytest.raises(TypeError):
        model.load_encrypted_data(bytearray(buf))
    with pytest.raises(RuntimeError, match="3"):
        model.load_encrypted_data(buf + b"abc")


def test_decoded_internals_must_be_a_list(road):
    model = road[3]
    a = np.zeros((4, 1, 1))
    with pytest.raises(TypeError):
        model.get_plain_model_from_decoded_internals((a, a))
    assert type(model.get_plain_model_from_decoded_internals([a, [[[1.0]]]])) is m.LogisticRegressionPlain
    with pytest.raises(ValueError):  # numpy's own error
        model.get_plain_model_from_decoded_internals([["x"]])


def test_the_encoder(road):
    plain, profile, he, model, enc = road
    with pytest.raises(RuntimeError, match="LogisticRegression"):
        m.ModelIoEncoder(plain.get_empty_he_model(he))
    res = m.EncryptedData(he)
    enc.encode_encrypt_random_inputs(res)
    enc.encode_encrypt_random_inputs(res, 3)
    assert res.get_num_batches() == 4
    with pytest.raises(TypeError):
        enc.encode_encrypt_random_inputs(res, -1)
    # Counts that no memory holds: a sentence, before anything is made.
    with pytest.raises(MemoryError, match=r"^2147483647 batches of random inputs \(\d+ bytes "
                       r"each\) need about [\d.]+ [MGT]B \(\d+ bytes\), more than the "):
        enc.encode_encrypt_random_inputs(res, 2**31 - 1)
    with pytest.raises(ValueError, match="Too many elements"):
        enc.get_data_packing(2**31 - 1)
    assert res.get_num_batches() == 4
    assert isinstance(enc.get_data_packing(16), m.DataPacking)
    out = m.EncryptedData(he)
    model.predict(out, res)
    assert isinstance(enc.decrypt_decode_outputs(out.get_batch(0))[0], np.ndarray)

    empty = m.ModelIoEncoder(he)
    msg = "^ModelIoEncoder has no implementation: load a saved encoder first$"
    for call in (lambda: empty.encode_encrypt(m.EncryptedData(he), [np.zeros((16, 4))]),
                 lambda: empty.encode_encrypt_random_inputs(m.EncryptedData(he)),
                 lambda: empty.decrypt_decode_outputs(out), lambda: empty.decrypt_decode_output(out),
                 lambda: empty.get_data_packing(16), empty.save_to_buffer):
        with pytest.raises(RuntimeError, match=msg):
            call()
    # Bytes after the encoder are refused before the empty encoder takes it.
    with pytest.raises(RuntimeError, match="^The buffer holds 1 bytes after the object"):
        empty.load_from_buffer(enc.save_to_buffer() + b"x")
    with pytest.raises(RuntimeError, match=msg):
        empty.save_to_buffer()
    empty.load_from_buffer(enc.save_to_buffer())
    assert np.allclose(empty.decrypt_decode_output(out), enc.decrypt_decode_output(out))


def test_a_model_refusing_bytes_after_it_stays_empty(road, tmp_path):
    plain, profile, he, model, enc = road
    saved = model.save_to_buffer()
    path = tmp_path / "model.bin"
    path.write_bytes(saved + b"!!")
    empty = plain.get_empty_he_model(he)
    with pytest.raises(RuntimeError, match="^The buffer holds 3 bytes after the object"):
        empty.load_from_buffer(saved + b"abc")
    with pytest.raises(RuntimeError, match="holds 2 bytes after the object"):
        empty.load_from_file(str(path))
    empty.load_from_buffer(saved)
    assert empty.save_to_buffer() == saved


@pytest.mark.parametrize("call, error", [
    ("enc.get_data_packing(2**31 - 1)", "ValueError Too many elements in tensor shape"),
    ("enc.encode_encrypt_random_inputs(m.EncryptedData(he), 2**31 - 1)",
     "MemoryError 2147483647 batches of random inputs ("),
])
def test_a_count_no_memory_holds_is_refused_before_anything_is_allocated(run_python, call, error):
    # Under an address-space limit 2 GB above what the process holds, a refusal that
    # came after a large allocation would be a MemoryError without its sentence.
    code = (
        "import resource, sys\n"
        f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
        "import _pynorvanta_cppwrappers as m\n"
        "from he_models import encrypted_on_simulator, logistic_regression\n"
        "profile, he, model = encrypted_on_simulator(logistic_regression())\n"
        "enc = model.create_model_io_encoder()\n"
        "size = [int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize:')][0]\n"
        "resource.setrlimit(resource.RLIMIT_AS, ((size << 10) + (2 << 30),) * 2)\n"
        "try:\n"
        f"    {call}\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n")
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith(error), res.stdout


def test_objects_made_on_a_context_keep_it_alive(run_python):
    # Deleting the context first must neither crash nor reach freed memory.
    code = """
import gc
import numpy as np
import _pynorvanta_cppwrappers as m
hp = m.PlainModelHyperParams()
hp.number_of_features = 4
hp.init_random_weights = True
plain = m.LogisticRegressionPlain()
plain.init(hp, [], [])
req = m.HeRunRequirements()
req.set_he_context_options(["Lattigo_CKKS"])
req.optimize_for_batch_size(16)
profile = m.HeModel.compile(plain, req)
profile.set_not_secure_mockup()
he = m.HeModel.create_context(profile)
model = plain.get_empty_he_model(he)
model.encode_encrypt(plain, profile)
enc = model.create_model_io_encoder()
enc2 = m.ModelIoEncoder(model)
empty = m.ModelIoEncoder(he)
loaded = m.load_he_model(he, model.save_to_buffer())
loaded_enc = m.load_io_encoder(he, enc.save_to_buffer())
crf = m.Crf(he)
lre = m.LinearRegressionEstimator(he)
xs = lre.encode_encrypt([np.ones((4, 2)), np.ones((4, 1))])
crf.set_hyper_params(1, 1, [{0, 1}], [])
cx, cy = crf.encode_encrypt_input(np.array([[1.0, 0.0]]), np.array([[1.0]]))
families = [c(he) for c in (m.XGBoost, m.KMeans, m.Arima, m.Aml)]
del he, model, plain, profile
gc.collect()
data = m.EncryptedData(loaded.get_he_context())
enc2.encode_encrypt(data, [np.ones((16, 4))])
res = m.EncryptedData(loaded.get_he_context())
loaded.predict(res, data)
print(loaded_enc.decrypt_decode_output(res).shape, enc.decrypt_decode_output(res).shape)
del data, res, enc, loaded
gc.collect()
crf.fit(cx, cy)
print(crf.decrypt_decode().get_num_input_cols(), len(xs), cy.get_shape().get_num_dims())
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["(16,", "1)", "(16,", "1)", "2", "2", "2"]


def _wine_trees():
    return xgboost_from(os.path.join(TREES, "all_rows", "wine.json"))


def _network():
    plain = m.NeuralNetPlain()
    onnx = os.path.join(os.path.dirname(__file__), "..", "ai", "nn", "data", "skl2onnx_mlp_regressor.onnx")
    plain.init_from_files(m.PlainModelHyperParams(), [onnx])
    return plain


# Encrypted inputs handed to decryption, as the model's outputs: refused by both shapes
# rather than returned as predictions (16 by 4 inputs of a one-output model).
@pytest.mark.parametrize("make, features, found, output", [
    (logistic_regression, 4, r"\[4,1,16\]", r"\[1,1,any\]"),
    (kmeans, 4, r"\[4,1,16\]", r"\[1,2,any\]"),
    (_wine_trees, 13, r"\[16,\d+\]", r"\[any,3\]"),
    (_network, 64, r"\[\d+(,\d+)*\]", r"\[[\d,any]+\]"),
], ids=["logistic regression", "k-means", "trees", "network"])
def test_data_that_is_not_the_models_output_is_refused_naming_both_shapes(make, features, found, output):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, he, model = encrypted_on_simulator(make(), batch=16)
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [np.random.default_rng(1).uniform(0, 1, (16, features))])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    loaded = m.load_io_encoder(he, encoder.save_to_buffer())
    for enc in (encoder, loaded):
        for decrypt in (enc.decrypt_decode_output, enc.decrypt_decode_outputs,
                        lambda data: enc.decrypt_decode_outputs(data.get_batch(0))):
            with pytest.raises(ValueError, match=rf"^ModelIoEncoder: the data to decrypt holds a tensor "
                                                 rf"of shape {found} in tiles .*, while the model's output "
                                                 rf"is {output} in tiles .*: it is not what the model's "
                                                 r"predict gives"):
                decrypt(inputs)
        assert enc.decrypt_decode_output(outputs).shape[0] in (1, 16)
