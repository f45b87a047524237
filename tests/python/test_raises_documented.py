"""Each public callable of the module says what it raises, in the ":raises X:" fields the
reference renders, or says that it raises nothing; and what a sample of them raises is
what they say.

The callables not yet described are listed below as data, so that the test holds the
others to it and the list shows what is left; a name leaves the list when its docstring
gains the section."""

import inspect
import re

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

_RAISES = re.compile(r":raises ([A-Za-z_.]+)")
_RAISES_NOTHING = re.compile(r"\b[Rr]aises nothing\b")
# The constructor pybind11 gives every enumeration is the same for all of them.
_ENUM_MACHINERY = {"__init__"}


def public_callables():
    """{qualified name: docstring} of every public function, method (constructors
    included) and property of the module."""
    found = {}
    for name in sorted(dir(m)):
        if name.startswith("_"):
            continue
        obj = getattr(m, name)
        if inspect.isclass(obj):
            is_enum = hasattr(obj, "__members__")
            for member, value in vars(obj).items():
                if member.startswith("_") and member != "__init__":
                    continue
                if is_enum and member in _ENUM_MACHINERY:
                    continue
                if isinstance(value, property) or callable(value) or hasattr(value, "__func__"):
                    # Through the class, a static method is its function, with its docstring.
                    doc = value.__doc__ if isinstance(value, property) else \
                        getattr(obj, member).__doc__
                    found[f"{name}.{member}"] = doc or ""
        elif callable(obj):
            found[name] = obj.__doc__ or ""
    return found


def documented_raises(doc):
    return set(_RAISES.findall(doc))


def says_what_it_raises(doc):
    return bool(documented_raises(doc)) or bool(_RAISES_NOTHING.search(doc))


# Not yet described. Each left is the constructor of a class that Python cannot construct
# (abstract bases, singletons, objects only the library makes): pybind11 gives them all one
# slot wrapper, "Initialize self", whose docstring cannot be set, and calling it raises
# TypeError "No constructor defined!". Describing them needs a constructor bound for the
# purpose.
PENDING = frozenset({
    "DataPacking.__init__", "FitHyperParams.__init__", "HeContext.__init__", "HeModel.__init__",
    "HeTraits.__init__", "InternalFlags.__init__", "JsonBasedParameters.__init__",
    "NeuralNetConfig.__init__", "OpenFheContext.__init__", "PlainModel.__init__",
    "PrintOptions.__init__", "Printable.__init__", "ProgressReport.__init__", "Protocol.__init__",
    "Saveable.__init__", "SaveableBasic.__init__", "Statistic.__init__", "StatisticApi.__init__",
    "StatisticOutput.__init__", "Storage.__init__", "Tile.__init__", "TileTensor.__init__",
    "TrackingContext.__init__"
})


def test_each_documented_exception_is_an_exception():
    # A misspelt name in a ":raises" field would render as a class that does not exist.
    import builtins
    named = {e for doc in public_callables().values() for e in documented_raises(doc)}
    not_exceptions = sorted(e for e in named if not (
        isinstance(getattr(builtins, e, getattr(m, e, None)), type) and
        issubclass(getattr(builtins, e, getattr(m, e, None)), BaseException)))
    assert not_exceptions == []


def _lattigo_road():
    from he_models import encrypted_on_simulator, logistic_regression
    plain = logistic_regression()
    _, he, model = encrypted_on_simulator(plain)
    return plain, he, model, model.create_model_io_encoder()


def _no_multi_party_config():
    m.HeConfigRequirement.insecure(1024, 1).get_multi_party_config()


def _uninitialized_model_compiled():
    from he_models import requirements
    m.HeModel.compile(m.LogisticRegressionPlain(), requirements())


def _missing_file(tmp_path):
    hp = m.PlainModelHyperParams()
    m.LogisticRegressionPlain().init_from_files(hp, [str(tmp_path / "absent.json")])


def _wrong_number_of_inputs(road):
    plain, he, model, enc = road
    enc.encode_encrypt(m.EncryptedData(he), [np.zeros((2, 4)), np.zeros((2, 4))])


def _foreign_inputs_predicted(road):
    plain, he, model, enc = road
    other = m.MockupContext()
    other.init(m.HeConfigRequirement.insecure(1024, 2))
    model.predict(m.EncryptedData(he), m.EncryptedData(other))


def _single_output_of_an_empty_encoder(road):
    plain, he, model, enc = road
    m.ModelIoEncoder(he).decrypt_decode_output(m.EncryptedData(he))


def _pinned_encrypted_model_encoded(road):
    from he_models import requirements
    plain, he, model, enc = road
    profile = m.HeModel.compile(plain, requirements())
    profile.set_not_secure_mockup()
    plain.get_empty_he_model(he).encode(plain, profile)


def _mockup(slots=1024):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(slots, 2))
    return he


def _tiles_of_two_contexts_added():
    one, other = _mockup(), _mockup()
    m.Encoder(one).encode_encrypt([1.0]).add(m.Encoder(other).encode_encrypt([1.0]))


def _tile_multiplied_by_nan():
    m.Encoder(_mockup()).encode_encrypt([1.0]).multiply_scalar(float("nan"))


def _encrypted_matrix(he):
    # 1024 slots: a 4 x 256 tile, the shape every tile tensor here shares.
    return m.TTEncoder(he).encode_encrypt(m.TTShape([4, 256]), np.ones((2, 3)))


def _unpacked_tensor_added():
    he = _mockup()
    m.CTileTensor(he).add(_encrypted_matrix(he))


def _tensors_of_mismatched_shapes_subtracted():
    he = _mockup()
    other = m.TTEncoder(he).encode_encrypt(m.TTShape([256, 4]), np.ones((2, 3)))
    _encrypted_matrix(he).sub(other)


def _encrypted_tile(he):
    return m.Encoder(he).encode_encrypt([0.5])


def _evaluated_on_a_tile(method, *args):
    he = _mockup()
    return getattr(m.FunctionEvaluator(he), method)(_encrypted_tile(he), *args)


def _polynomial_without_coefficients_on_a_tensor():
    he = _mockup()
    m.TTFunctionEvaluator(he).poly_eval_in_place(_encrypted_matrix(he), np.array([]))


def _lagrange_basis_of_four_points():
    he = _mockup()
    x = _encrypted_matrix(he)
    m.TTFunctionEvaluator(he).compute_Lagrange_Basis(m.CTileTensor(he), x, [0, 1, 2, 3], 0)


def _data_before_metadata():
    he = _mockup()
    m.SimpleStats(he).add_data(m.AnalysisData(he))


# (the callable whose docstring is checked, a call that raises through it given a folder and
# a lazy model, the exception).
SAMPLES = [
    ("HeConfigRequirement.__init__", lambda tmp, road: m.HeConfigRequirement(1024, 2, 20, 10, 100),
     ValueError),
    ("HeConfigRequirement.get_multi_party_config", lambda tmp, road: _no_multi_party_config(),
     RuntimeError),
    ("set_progress_callback", lambda tmp, road: m.set_progress_callback(5), TypeError),
    ("set_progress_display", lambda tmp, road: m.set_progress_display(True, -1.0), ValueError),
    ("HeModel.create_context", lambda tmp, road: m.HeModel.create_context(None), ValueError),
    ("HeModel.compile", lambda tmp, road: _uninitialized_model_compiled(), RuntimeError),
    ("PlainModel.init_from_files", lambda tmp, road: _missing_file(tmp), RuntimeError),
    ("PlainModel.get_hyper_params",
     lambda tmp, road: m.LogisticRegressionPlain().get_hyper_params(), RuntimeError),
    ("ModelIoEncoder.encode_encrypt", lambda tmp, road: _wrong_number_of_inputs(road()),
     RuntimeError),
    ("HeModel.predict", lambda tmp, road: _foreign_inputs_predicted(road()), ValueError),
    ("ModelIoEncoder.decrypt_decode_output",
     lambda tmp, road: _single_output_of_an_empty_encoder(road()), RuntimeError),
    ("HeModel.encode", lambda tmp, road: _pinned_encrypted_model_encoded(road()), RuntimeError),
    ("PlainModelHyperParams.sparse_rate",
     lambda tmp, road: setattr(m.PlainModelHyperParams(), "sparse_rate", -0.5), ValueError),
    ("PlainModelHyperParams.number_of_features",
     lambda tmp, road: setattr(m.PlainModelHyperParams(), "number_of_features", "4"), TypeError),
    ("FitHyperParams.learning_rate",
     lambda tmp, road: setattr(m.PlainModelHyperParams().fit_hyper_params, "learning_rate",
                               float("nan")), ValueError),
    ("HeRunRequirements.set_aes_key_size",
     lambda tmp, road: m.HeRunRequirements().set_aes_key_size(-256), TypeError),
    ("HeContext.slot_count", lambda tmp, road: m.MockupContext().slot_count(), RuntimeError),
    ("HeContext.is_registered_context", lambda tmp, road: m.HeContext.is_registered_context(1),
     TypeError),
    ("CTile.add", lambda tmp, road: _tiles_of_two_contexts_added(), ValueError),
    ("CTile.rescale", lambda tmp, road: m.CTile(_mockup()).rescale(), ValueError),
    ("CTile.multiply_scalar", lambda tmp, road: _tile_multiplied_by_nan(), ValueError),
    ("Encoder.decode_double", lambda tmp, road: m.Encoder(_mockup()).decode_double(
        m.PTile(_mockup())), ValueError),
    ("CTileTensor.add", lambda tmp, road: _unpacked_tensor_added(), RuntimeError),
    ("CTileTensor.sub", lambda tmp, road: _tensors_of_mismatched_shapes_subtracted(), ValueError),
    ("CTileTensor.sum_over_dim",
     lambda tmp, road: _encrypted_matrix(_mockup()).sum_over_dim(2), ValueError),
    ("TTShape.get_with_duplicated_dim",
     lambda tmp, road: m.TTShape([4, 256]).get_with_duplicated_dim(5), IndexError),
    ("TTShape.get_sub_shape", lambda tmp, road: m.TTShape([4, 256]).get_sub_shape(1, 1),
     ValueError),
    ("HeTraits.supports_gpu",
     lambda tmp, road: setattr(_mockup().get_traits(), "supports_gpu", "yes"), TypeError),
    ("TTDim.set_interleaved_external_size",
     lambda tmp, road: m.TTDim(3, 4).set_interleaved_external_size(2), ValueError),
    ("FunctionEvaluator.sign", lambda tmp, road: _evaluated_on_a_tile("sign", 0, 0), ValueError),
    ("FunctionEvaluator.pow_in_place",
     lambda tmp, road: _evaluated_on_a_tile("pow_in_place", -1),
     RuntimeError),
    ("FunctionEvaluator.one_hot",
     lambda tmp, road: _evaluated_on_a_tile("one_hot", np.array([1.0, 1.0])), ValueError),
    ("FunctionEvaluator.inverse_positive",
     lambda tmp, road: _evaluated_on_a_tile("inverse_positive", 2.0, 1.0), ValueError),
    ("TTFunctionEvaluator.poly_eval_in_place",
     lambda tmp, road: _polynomial_without_coefficients_on_a_tensor(), IndexError),
    ("TTFunctionEvaluator.compute_Lagrange_Basis",
     lambda tmp, road: _lagrange_basis_of_four_points(), RuntimeError),
    ("StatisticApi.add_data", lambda tmp, road: _data_before_metadata(), RuntimeError),
    ("DecryptProtocol.__init__", lambda tmp, road: m.DecryptProtocol(_mockup()), RuntimeError),
    ("CTileVector.pop", lambda tmp, road: m.CTileVector().pop(), IndexError),
    ("ProtocolMessageVector.extend", lambda tmp, road: m.ProtocolMessageVector().extend([1]),
     RuntimeError),
    ("NumberConfig.fixed_point",
     lambda tmp, road: m.NumberConfig.fixed_point(m.NumberSize.SIZE_8_BIT,
                                                   m.NumberSigned.SIGNED, 8),
     RuntimeError),
    ("Padding2d.left", lambda tmp, road: setattr(m.Padding2d(), "left", 2**40), TypeError),
    ("BootstrapConfig.range", lambda tmp, road: setattr(m.BootstrapConfig(), "range", 1),
     TypeError),
    ("HeContext.save_to_buffer", lambda tmp, road: m.MockupContext().save_to_buffer(),
     RuntimeError),
    ("HeContext.set_default_scale", lambda tmp, road: _mockup().set_default_scale(-1.0),
     ValueError),
    ("EncryptedData.get_batch", lambda tmp, road: m.EncryptedData(_mockup()).get_batch(0),
     ValueError),
    ("Saveable.flush_to_storage", lambda tmp, road: m.EncryptedData(_mockup()).flush_to_storage(),
     RuntimeError),
    ("FileStorage.__init__", lambda tmp, road: m.FileStorage(str(tmp / "absent")), ValueError),
    ("Tile.slot_count", lambda tmp, road: m.CTile(m.MockupContext()).slot_count(), RuntimeError),
    ("DoubleTensor.__init__", lambda tmp, road: m.DoubleTensor(np.zeros((0, 3))), ValueError),
    ("LinearRegressionEstimator.encode_encrypt",
     lambda tmp, road: m.LinearRegressionEstimator(_mockup()).encode_encrypt([np.ones((4, 2))]),
     ValueError),
    ("KMeansPlain.set_centroids", lambda tmp, road: m.KMeansPlain().set_centroids(np.ones(3)),
     ValueError),
    ("NativeFunctionEvaluator.total_product",
     lambda tmp, road: m.NativeFunctionEvaluator(_mockup()).total_product(m.CTileVector(),
                                                                          _mockup()),
     ValueError),
    ("TrackingContext.start_operation_count_track",
     lambda tmp, road: m.MockupContext().start_operation_count_track(), RuntimeError),
    ("Crf.fit", lambda tmp, road: m.Crf(_mockup()).fit(m.CTileTensor(_mockup()),
                                                       m.CTileTensor(_mockup())), RuntimeError),
    ("CrfPlain.predict", lambda tmp, road: m.CrfPlain().predict(np.ones((2, 3))), ValueError),
    ("RecordLinkageRule.get_field_rule_type",
     lambda tmp, road: m.RecordLinkageRule(m.RecordLinkageConfig()).get_field_rule_type("x"),
     RuntimeError),
    ("RecordLinkageConfig.set_num_bands_and_size_bands",
     lambda tmp, road: m.RecordLinkageConfig().set_num_bands_and_size_bands(10**6, 10**3),
     ValueError),
    ("PythonBackedStorage.__init__", lambda tmp, road: m.PythonBackedStorage(object()),
     AttributeError),
]


@pytest.fixture(scope="module")
def road():
    """A function giving the sample model, made on first use: most samples need none."""
    made = []

    def get():
        if not hasattr(m, "LattigoContext"):
            pytest.skip("the build has no lattigo backend, which the sample model compiles for")
        if not made:
            made.append(_lattigo_road())
        return made[0]
    return get


@pytest.mark.parametrize("qualified, call, error", SAMPLES, ids=[s[0] for s in SAMPLES])
def test_a_sample_raises_what_it_says(road, tmp_path, qualified, call, error):
    doc = public_callables()[qualified]
    assert error.__name__ in documented_raises(doc), doc
    with pytest.raises(error):
        call(tmp_path, road)


def test_each_callable_says_what_it_raises():
    callables = public_callables()
    missing = sorted(q for q, doc in callables.items()
                     if not says_what_it_raises(doc) and q not in PENDING)
    assert missing == [], (
        f"{len(missing)} public callables neither name what they raise (':raises X: when') "
        f"nor say 'Raises nothing': {missing}")


def test_the_pending_list_names_only_callables_of_the_module():
    # A name spelled wrong, or of a callable gone, would never leave the list. A build
    # without SEAL or OpenFHE has no classes of theirs.
    left_out = {n for n in PENDING
                if n.startswith(("Seal", "OpenFhe")) and not hasattr(m, n.split(".")[0])}
    assert sorted(PENDING - left_out - set(public_callables())) == []
