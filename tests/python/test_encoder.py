import numpy as np
import pytest

import _pynorvanta_cppwrappers as m


# What each kind of Python value encodes to (first slots, on 8 slots). Integers keep
# the integer routes; anything that is not an integer keeps its fraction.
@pytest.mark.parametrize("value, expected", [
    (5, [5.0] * 8),
    (True, [1.0] * 8),
    (np.int64(3), [3.0] * 8),
    (2.5, [2.5] * 8),
    (np.float64(2.5), [2.5] * 8),
    (np.float32(2.5), [2.5] * 8),
    ([1, 2], [1.0, 2.0] + [0.0] * 6),
    ((1.0, 2.5), [1.0, 2.5] + [0.0] * 6),
    ([1, 2.5], [1.0, 2.5] + [0.0] * 6),
    (np.array([1.5, 2.5]), [1.5, 2.5] + [0.0] * 6),
    (np.array([1.5, 2.5], dtype=np.float32), [1.5, 2.5] + [0.0] * 6),
    (np.array([[1.5, 2.5]]), [1.5, 2.5] + [0.0] * 6),
    (np.array([[1.5, 2.5], [3.5, 4.5]]).T, [1.5, 3.5, 2.5, 4.5] + [0.0] * 4),
    (np.array([1, 2], dtype=np.int32), [1.0, 2.0] + [0.0] * 6),
    (np.array([1, 2], dtype=np.int64), [1.0, 2.0] + [0.0] * 6),
    ([2 ** 40, -(2 ** 40)], [2.0 ** 40, -(2.0 ** 40)] + [0.0] * 6),
    ([], [0.0] * 8),
    (np.array(7.0), [7.0] + [0.0] * 7),
])
def test_encode_routes_keep_values(enc, value, expected):
    assert list(enc.decode_double(enc.encode(value))) == expected
    assert list(enc.decrypt_decode_double(enc.encode_encrypt(value))) == expected


@pytest.mark.parametrize("value, expected", [
    (1 + 2j, [1 + 2j] * 8),
    ([1j, 2], [1j, 2] + [0] * 6),
    (np.array([1 + 1j]), [1 + 1j] + [0] * 7),
])
def test_encode_complex(enc, value, expected):
    assert list(enc.decode_complex(enc.encode(value))) == expected


def test_decoders_and_results(he, enc):
    p = enc.encode(5)
    ints = enc.decode_int(p)
    assert ints.dtype == np.int32 and list(ints) == [5] * 8
    assert enc.decode_double(p).dtype == np.float64
    assert enc.decode_complex(p).dtype == np.complex128
    c = enc.encrypt_tile(p)
    assert list(enc.decrypt_decode_int(c)) == [5] * 8
    assert list(enc.decrypt_decode_tile_double(p)) == [5.0] * 8
    c2 = enc.encrypt_tile(c)
    c2.add_scalar(1)
    assert enc.decrypt_decode_double(c)[0] == 5.0
    assert enc.decrypt_decode_complex(c).dtype == np.complex128
    out = enc.decrypt_decode_double(c)
    out[0] = 99
    assert enc.decrypt_decode_double(c)[0] == 5.0


def test_assert_equals_and_error_stats(enc):
    c = enc.encode_encrypt([1.5] * 8)
    assert enc.assert_equals(c, "t", np.full(8, 1.5)) == 0.0
    assert enc.assert_equals(c, "t", [1.5] * 8) == 0.0  # a float list is not cast to int32
    with pytest.raises(RuntimeError, match="Assert Equals Failed"):
        enc.assert_equals(c, "t", np.full(8, 1, dtype=np.int32))
    assert enc.assert_equals(c, "t", np.full(8, 1.5 + 0j)) == 0.0
    csv = enc.print_error_stats(c, np.full(8, 1.5), True)
    assert "\n" not in csv and len(csv.split(", ")) == 3
    assert enc.print_error_stats(c, np.full(8, 1.5)).count("\n") == 4
    with pytest.raises(ValueError, match="fewer than the 8 slots"):
        enc.print_error_stats(c, np.array([1.5, 1.5]))


@pytest.mark.parametrize("call, exc, text", [
    (lambda e: e.encode("text"), TypeError, "incompatible function arguments"),
    (lambda e: e.encode(["a", "b"]), TypeError, r"the value .a. at val\[0\] is not a number"),
    (lambda e: e.encode(None), TypeError, "incompatible function arguments"),
    (lambda e: e.encode([1.0] * 9), ValueError, "9 values do not fit in 8 slots"),
    (lambda e: e.get_default_scale(), TypeError,
     "missing 1 required argument: 'chain_index'; its signature is get_default_scale"),
    (lambda e: e.set_decrypt_added_noise_precision(val=3), TypeError,
     "got an unexpected keyword argument 'val'; its signature is "
     r"set_decrypt_added_noise_precision\(self, precision: int\)"),
    (lambda e: e.set_decrypt_added_noise_enabled(True), RuntimeError,
     "Enabling decrypt added noise not supported"),
    (lambda e: m.Encoder(None), TypeError, "incompatible constructor arguments"),
])
def test_errors(enc, call, exc, text):
    with pytest.raises(exc, match=text):
        call(enc)


def test_settings(enc):
    enc.set_decrypt_added_noise_enabled(False)
    assert enc.get_default_device() == (m.DEVICE_CPU, 0)
    enc.set_default_device(m.DEVICE_CPU)
