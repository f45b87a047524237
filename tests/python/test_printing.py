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
