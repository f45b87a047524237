import pytest

import _pynorvanta_cppwrappers as m


def test_print_options_are_one_process_wide_object():
    po = m.get_print_options()
    assert (po.num_printed_elements, po.num_printed_last_elements, po.precision) == (4, 1, 3)
    try:
        po.num_printed_elements = 10
        assert m.get_print_options().num_printed_elements == 10
    finally:
        po.num_printed_elements = 4
    with pytest.raises(TypeError):
        po.precision = "3"
    assert po.precision == 3


def test_to_string_and_repr_agree():
    req = m.HeConfigRequirement(1024, 3, 30, 10)
    text = req.to_string()
    assert "1024" in text
    assert text == req.to_string(m.VERBOSITY_REGULAR) == repr(req)
    assert req.to_string(m.Verbosity(0)) == ""
    with pytest.raises(TypeError):
        req.to_string(2)


def test_verbosity_members():
    assert m.VERBOSITY_DETAILED == m.Verbosity.VERBOSITY_DETAILED
    assert int(m.VERBOSITY_DETAILED) == 3
    assert m.Verbosity(2) == m.VERBOSITY_REGULAR and m.VERBOSITY_REGULAR != m.VERBOSITY_LOW
    assert m.VERBOSITY_DETAILED != 3 and not (m.VERBOSITY_DETAILED == 3)
    assert m.VERBOSITY_NONE != None  # noqa: E711
    assert len({m.VERBOSITY_LOW, m.Verbosity(1)}) == 1


def test_device_type():
    assert m.DEVICE_GPU is m.DeviceType.DEVICE_GPU
    assert m.DEVICE_GPU.value == int(m.DEVICE_GPU) == 1
    assert m.DeviceType(1) == m.DEVICE_GPU and m.DEVICE_GPU == 1
    assert m.DEVICE_CPU != None  # noqa: E711
    assert str(m.DEVICE_CPU) == "DeviceType.DEVICE_CPU"
    assert repr(m.DEVICE_CPU) == "<DeviceType.DEVICE_CPU: 0>"
    with pytest.raises(ValueError, match="^7 is not a valid DeviceType: expected one of "
                       "DEVICE_CPU \\(0\\), DEVICE_GPU \\(1\\)$"):
        m.DeviceType(7)


def test_repr_and_str_of_tiles_show_metadata_and_never_values(he, enc):
    c = enc.encode_encrypt([123.456] * 8)
    p = enc.encode([123.456] * 8)
    assert repr(c) == str(c) == "CTile(chain_index=3, scale=1, slots=8)"
    assert repr(p) == "PTile(chain_index=3, scale=1, slots=8)"
    assert repr(m.CTile(he)) == "CTile(empty, slots=8)"
    assert "123" not in repr(m.CTileVector([c, c]))
    with pytest.raises(TypeError) as info:
        m.load_ctile(c, 1)
    assert "123" not in str(info.value) and "CTile(chain_index=3" in str(info.value)


def test_repr_and_str_of_a_tile_tensor_show_metadata_and_never_values(he):
    import numpy as np
    tenc = m.TTEncoder(he)
    t = tenc.encode_encrypt(m.TTShape([4, 2]), np.full((3, 3), 123.456))
    for text in (repr(t), str(t), repr(m.CTileTensorVector([t, t]))):
        assert "123" not in text and "CTileTensor" in text and "tiles=2" in text
        assert "\n" not in text
    assert repr(m.CTileTensor(he)) == "CTileTensor(not packed)"


SECRET = 123.456


@pytest.fixture(scope="module")
def holders():
    """An object of each module class that holds values, every value SECRET, with the
    context holding the secret key (so a repr could decrypt)."""
    import numpy as np
    from he_models import encrypted_on_simulator
    hp = m.PlainModelHyperParams()
    hp.number_of_features = 4
    hp.init_random_weights = True
    hp.min_rand_value = hp.max_rand_value = SECRET
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    _, he, model = encrypted_on_simulator(plain)
    io = model.create_model_io_encoder()
    data = m.EncryptedData(he)
    io.encode_encrypt(data, [np.full((4, 4), SECRET)])
    tenc = m.TTEncoder(he)
    shape = m.TTShape([4, he.slot_count() // 4])
    tile = m.Encoder(he).encode_encrypt([SECRET] * 4)
    return {
        "LogisticRegressionPlain": plain, "LogisticRegression": model, "ModelIoEncoder": io,
        "EncryptedData": data, "EncryptedBatch": data.get_batch(0), "CTile": tile,
        "PTile": m.Encoder(he).encode([SECRET] * 4), "CTileVector": m.CTileVector([tile]),
        "CTileTensor": tenc.encode_encrypt(shape, np.full((2, 2), SECRET)),
        "PTileTensor": tenc.encode(shape, np.full((2, 2), SECRET)),
        "DoubleTensor": m.DoubleTensor(np.full((2, 2), SECRET)),
    }


def test_no_repr_shows_values_nor_does_a_type_error(holders):
    for name, obj in holders.items():
        assert type(obj).__name__ == name
        for text in (repr(obj), str(obj)):
            assert "123.4" not in text, (name, text)
        with pytest.raises(TypeError) as info:
            m.load_ctile(obj, obj, 1)
        assert "123.4" not in str(info.value), (name, str(info.value))
    assert repr(holders["LogisticRegression"]) == "<LogisticRegression>"
    assert repr(holders["PTileTensor"]).startswith("PTileTensor")


def test_to_string_decrypts_with_the_key_and_says_so_where_repr_does_not(holders):
    for name in ("LogisticRegression", "EncryptedData", "CTile", "CTileTensor"):
        obj = holders[name]
        # Printed at the default precision.
        assert "123" in obj.to_string(), name
        assert "123" not in repr(obj), name
        doc = type(obj).to_string.__doc__
        assert "decrypts" in doc and "secret key" in doc and "repr() never decrypts" in doc, name


def test_a_type_error_describes_big_arguments_by_type_and_size(holders):
    import numpy as np
    model = holders["LogisticRegression"]
    with pytest.raises(TypeError) as info:
        model.predict(np.full((300, 4), SECRET), inputs=[SECRET] * 50)
    text = str(info.value)
    # pybind11's own text up to the arguments stays.
    assert text.startswith("predict(): incompatible function arguments")
    assert text.endswith("\nInvoked with: <LogisticRegression>, numpy.ndarray(shape=(300, 4)); "
                         "kwargs: inputs=list(len=50)"), text
    # A call of the wrong count shows no argument at all.
    with pytest.raises(TypeError) as info:
        model.predict(np.full((300, 4), SECRET), [SECRET] * 50, "a" * 100, x=7.5)
    assert str(SECRET) not in str(info.value) and "a" * 100 not in str(info.value)
    with pytest.raises(TypeError, match=r"Invoked with: 'short'$"):
        m.CTile("short")


def test_every_class_that_prints_itself_is_known():
    """A class with a repr of its own either holds no values or is among the holders
    above: a new class is looked at before its repr can leak."""
    described = {  # configurations and metadata: their text is the point
        "HeConfigRequirement", "HeContext", "MockupContext", "TrackingContext", "DebugContext",
        "SealCkksContext", "LattigoContext", "OpenFheCkksContext", "OpenFheBgvContext",
        "HeProfile", "JsonBasedParameters", "InternalFlags", "NumberConfig", "Padding2d",
        "PlainShape", "TTDim", "TTShape", "HeRunRequirements", "RecordLinkageConfig",
        "RecordLinkageRule", "RecordLinkagePackage", "ProtocolMessageVector", "FieldVector",
        "CTileTensorVector", "CTileVector", "CTile", "PTile", "Tile", "CTileTensor",
        "ProgressReport",
    }
    generic = m.Printable.__dict__["__repr__"]
    for name in dir(m):
        cls = getattr(m, name)
        # Enumerations print their member; the warning categories print as exceptions do.
        if not isinstance(cls, type) or hasattr(cls, "__members__") \
                or issubclass(cls, BaseException):
            continue
        own = next((c.__dict__["__repr__"] for c in cls.__mro__ if "__repr__" in c.__dict__),
                   None)
        if own is generic or own is object.__dict__["__repr__"]:
            continue
        assert name in described, f"{name} has a repr of its own: add it to a table here"
