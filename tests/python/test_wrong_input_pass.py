"""Wrong input reaching the library from Python: each case is refused with a message
that names the problem, on every backend in the build, instead of a backend's
internal text, a silently wrong result or an operation that does nothing."""
import pytest

import _pynorvanta_cppwrappers as m
from he_contexts import backends


def _insecure(slots, depth, frac, integer):
    return m.HeConfigRequirement.insecure(slots, depth, frac, integer)


@pytest.fixture(scope="module", params=backends(), ids=lambda b: b[0])
def ctx(request):
    return request.param[1]()


# Each operation runs on a tile that holds no ciphertext yet.
EMPTY_TILE_OPS = [
    "rotate(1)", "negate()", "square()", "square_raw()", "conjugate()", "rescale()",
    "add_scalar(1.0)", "add_scalar(1)", "multiply_scalar(2)", "multiply_scalar(2.5)",
    "multiply_scalar_raw(2.5)", "multiply_by_changing_scale(2.0)", "inner_sum()",
    "sum_exp_by_squaring_left_to_right(3)", "sum_exp_by_squaring_right_to_left(3)",
]


@pytest.mark.parametrize("op", EMPTY_TILE_OPS)
def test_an_operation_on_an_empty_ciphertext_tile_is_refused(ctx, op):
    tile = m.CTile(ctx)
    with pytest.raises(ValueError, match="This ciphertext tile is empty: it holds no ciphertext yet"):
        eval("tile." + op)
    assert tile.is_empty()


def test_the_summary_of_a_tile_of_an_uninitialised_context_has_no_dangling_field():
    assert repr(m.CTile(m.MockupContext())) == "CTile(empty)"


@pytest.mark.skipif(not hasattr(m, "SealCkksContext"), reason="SEAL backend not in the build")
@pytest.mark.parametrize("call, text", [
    # A scaled value beyond the range of a double was encoded as zero.
    ("enc.encode_encrypt(1e300)", "The value 1e\\+300 is too large to encode at scale"),
    ("enc.encode_encrypt([1.0, 1e300])", "The value 1e\\+300 is too large to encode at scale"),
    ("enc.encode_encrypt([1e300j])", "The value 1e\\+300 is too large to encode at scale"),
    ("x.multiply_scalar(1e300)", "The value 1e\\+300 is too large to encode at scale"),
    ("x.add_scalar(1e300)", "The value 1e\\+300 is too large to encode at scale"),
    # A NaN or infinite encoding scale gave NaNs after decryption; the setter refuses it.
    ("enc.set_default_scale(float('nan')); enc.encode([1.0])",
     "^The scale nan is not a positive finite number$"),
    ("enc.set_default_scale(float('inf')); enc.encode(1.0)",
     "^The scale inf is not a positive finite number$"),
    ("enc.set_default_scale(0.0); enc.encode([1.0])",
     "^The scale 0 is not a positive finite number$"),
])
def test_seal_refuses_what_it_cannot_encode_and_the_tile_keeps_its_values(call, text):
    import numpy as np
    he = m.HeContext.create("SEAL_CKKS", _insecure(8, 3, 30, 10))
    enc = m.Encoder(he)
    x = enc.encode_encrypt([1.0, 2.0])
    with pytest.raises(ValueError, match=text):
        exec(call)
    enc.restore_default_scale()
    assert np.allclose(enc.decrypt_decode_double(x)[:3], [1.0, 2.0, 0.0], atol=1e-4)


@pytest.mark.skipif(not hasattr(m, "SealCkksContext"), reason="SEAL backend not in the build")
@pytest.mark.parametrize("req, text", [
    # Were SEAL's own "bit_sizes is invalid", "poly_modulus_degree is invalid" and
    # "failed to find enough qualifying primes", or a misleading security budget.
    (m.HeConfigRequirement(1024, 2, 1, 0),
     "the fractional part precision must be at least 2 bits and the integer part precision "
     "not negative, got 1 and 0"),
    (m.HeConfigRequirement(3000, 2, 30, 10),
     "the number of slots must be a power of two from 1 to 65536, got 3000"),
    (_insecure(3, 2, 40, 10), "the number of slots must be a power of two from 1 to 65536, got 3"),
    (_insecure(2**20, 2, 40, 10), "the number of slots must be a power of two"),
    (_insecure(16, 200, 40, 10),
     "SEAL cannot build the modulus chain of 202 primes of 40 to 50 bits for 16 slots"),
])
def test_seal_names_why_a_requirement_is_infeasible(req, text):
    he = m.SealCkksContext()
    with pytest.raises(RuntimeError, match="Given configuration requirement is not feasible: " + text):
        he.init(req)
    # The refusal left the context uninitialised and usable.
    he.init(_insecure(16, 2, 40, 10))
    assert he.slot_count() == 16


@pytest.mark.skipif(not hasattr(m, "SealCkksContext"), reason="SEAL backend not in the build")
def test_seal_meets_too_few_fractional_bits_with_primes_it_has():
    # No 5-bit prime serves 4096 slots; "SEAL cannot build the modulus chain" was refused
    # where more bits keep what was asked.
    he = m.SealCkksContext()
    he.init(_insecure(4096, 2, 5, 0))
    assert he.get_he_config_requirement().fractional_part_precision == 20
    enc = m.Encoder(he)
    got = enc.decrypt_decode_double(enc.encode_encrypt([0.5, 0.25]))[:2]
    assert abs(got[0] - 0.5) < 2**-5 and abs(got[1] - 0.25) < 2**-5


@pytest.mark.skipif(not hasattr(m, "SealCkksContext"), reason="SEAL backend not in the build")
def test_seal_feasibility_queries_agree_with_init():
    # Reported feasible at 4 slots while init then failed inside SEAL. (A precision of 0
    # bits, which that query was given, no requirement takes now.)
    n = m.SealCkksContext().get_min_feasible_num_slots(m.HeConfigRequirement(8, 3, 1, 0))
    m.SealCkksContext().init(m.HeConfigRequirement(n, 3, 1, 0))
    with pytest.raises(RuntimeError, match="not feasible"):
        m.SealCkksContext().init(m.HeConfigRequirement(n // 2, 3, 1, 0))


@pytest.mark.skipif(not hasattr(m, "LattigoContext"), reason="lattigo backend not in the build")
@pytest.mark.parametrize("depth, frac, integer, refused", [
    # A depth or precision below -1 (not set) is refused where the requirement is made,
    # before any backend looks at it.
    (-4, 34, 10, (ValueError, "^The requirement's multiplication_depth is -4")),
    (4, -2, 10, (ValueError, "^The requirement's fractional_part_precision is -2")),
    (4, 34, -5, (ValueError, "^The requirement's integer_part_precision is -5"))])
def test_lattigo_refuses_a_negative_depth_or_precision(depth, frac, integer, refused):
    # Each was served by the 8192-slot preset as if it asked for nothing.
    he = m.LattigoContext()
    with pytest.raises(refused[0], match=refused[1]):
        he.init(m.HeConfigRequirement(8192, depth, frac, integer))


@pytest.mark.skipif(not hasattr(m, "OpenFheCkksContext"), reason="OpenFHE backend not in the build")
# No requirement takes 0 slots (test_setting_checks.py).
@pytest.mark.parametrize("slots", [3, 2**20])
def test_openfhe_refuses_a_slot_count_it_cannot_take(slots):
    # Was OpenFHE's own text, with the path of its source file, then no reason at all.
    with pytest.raises(RuntimeError, match="^Given configuration requirement is not feasible: "
                       f"OpenFHE takes a number of slots that is a power of two up to 65536, "
                       f"not {slots}$"):
        m.OpenFheCkksContext().init(_insecure(slots, 2, 40, 10))


@pytest.mark.parametrize("name", ["a\x00b", "", ".", ".."])
def test_file_storage_refuses_a_name_that_is_not_a_file_in_its_folder(tmp_path, he, enc, name):
    # "a\0b" was written to the file "a", so two names shared one buffer.
    fs = m.FileStorage(str(tmp_path / "s"), True)
    c = enc.encode_encrypt([1.0])
    for call in (lambda: fs.save(c, name), lambda: fs.load(he, name)):
        with pytest.raises(ValueError, match="a buffer name must be a file name other than"):
            call()
    assert list((tmp_path / "s").iterdir()) == []


def test_file_storage_refuses_a_path_that_is_not_a_folder(tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"x")
    with pytest.raises(ValueError, match="it is not a directory"):
        m.FileStorage(str(f))


@pytest.mark.parametrize("call, error, text", [
    # numpy's int32 cast made a tile size of 2.5 into 2.
    (lambda: m.TTShape([2.5, 4]), ValueError, "TTShape: element 0 \\(2.5\\) is not a whole number"),
    (lambda: m.TTShape([2, 4]).set_original_sizes([3.5, 4]), ValueError,
     "set_original_sizes: element 0 \\(3.5\\) is not a whole number"),
    (lambda: m.TTShape([2, 4]).get_with_duplicated_dims([1.5]), ValueError, "not a whole number"),
    # Were "vector::_M_range_check: __n (which is 18446744073709551615) ...".
    (lambda: m.TTShape([2, 4]).get_with_duplicated_dims([0, 5]), IndexError,
     "^Dimension 5 does not exist for this shape$"),
    (lambda: m.TTShape([2, 4]).get_with_duplicated_dims([-1]), IndexError,
     "^Dimension -1 does not exist for this shape$"),
    (lambda: m.TTShape([2, 4]).get_with_duplicated_dim(7), IndexError,
     "^Dimension 7 does not exist for this shape$"),
])
def test_tile_tensor_shapes_take_exact_sizes_and_name_missing_dimensions(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_a_shape_still_copies_and_takes_integer_arrays():
    import numpy as np
    s = m.TTShape(np.array([2, 4], dtype=np.int64))
    assert str(m.TTShape(s)) == str(s) == str(m.TTShape([2, 4.0]))
    assert str(s.get_with_duplicated_dims(np.array([1], dtype=np.int32))) == "[-1/2, */4]"


def test_encoding_an_array_with_an_empty_dimension_names_the_shape(he):
    import numpy as np
    # Was the tensor library's "shape tuple is not a valid permutation".
    with pytest.raises(ValueError, match="Illegal dimension size 0 in shape \\[0,4\\]"):
        m.TTEncoder(he).encode_encrypt(m.TTShape([2, 4]), np.ones((0, 4)))


@pytest.mark.skipif(not hasattr(m, "OpenFheCkksContext"), reason="OpenFHE backend not in the build")
@pytest.mark.parametrize("call", [
    # Each decrypted to an unrelated number (-5.3e29 or the tile unchanged) without an error.
    "enc.encode_encrypt(1e200)", "enc.encode_encrypt([1.0, 1e200])", "enc.encode([1e300])",
    "x.add_scalar(1e200)", "x.add_scalar(1e300)", "x.multiply_scalar(1e300)",
])
def test_openfhe_refuses_a_value_beyond_the_modulus_and_the_tile_keeps_its_values(call):
    import numpy as np
    he = m.HeContext.create("OpenFHE_CKKS", _insecure(8, 3, 30, 10))
    enc = m.Encoder(he)
    x = enc.encode_encrypt([1.0, 2.0])
    with pytest.raises(ValueError, match=r"is too large for chain index 3: the modulus there "
                                         r"holds values within 6\.338[0-9]+e\+29 \(10 integer bits\)"):
        exec(call)
    assert np.allclose(enc.decrypt_decode_double(x)[:3], [1.0, 2.0, 0.0], atol=1e-4)
    # Large values that fit still work.
    x.add_scalar(1e20)
    assert np.allclose(enc.decrypt_decode_double(x)[:2], [1e20, 1e20], rtol=1e-9)


@pytest.mark.skipif(not hasattr(m, "SealCkksContext"), reason="SEAL backend not in the build")
def test_seal_names_missing_conjugation_and_out_of_range_rotation_steps():
    def seal(rotate, steps=(), conjugate="default"):
        req = _insecure(16, 2, 40, 10)
        req.public_functions.set_string("rotate", rotate)
        req.public_functions.set_rotation_steps(list(steps))
        req.public_functions.set_string("conjugate", conjugate)
        he = m.SealCkksContext()
        he.init(req)
        return he

    # Was SEAL's "Galois key not present".
    he = seal("custom", [1], conjugate="false")
    c = m.Encoder(he).encode_encrypt([1.0])
    with pytest.raises(RuntimeError, match="^This SealCkksContext does not support conjugation$"):
        c.conjugate()
    # Was SEAL's "step count too large"; the context stays uninitialised.
    fresh = m.SealCkksContext()
    req = _insecure(16, 2, 40, 10)
    req.public_functions.set_string("rotate", "custom")
    req.public_functions.set_rotation_steps([3, 20])
    with pytest.raises(ValueError, match="The rotation step 20 is out of range for 16 slots: "
                                         "custom steps lie between -15 and 15"):
        fresh.init(req)
    with pytest.raises(RuntimeError, match="not been initialized"):
        fresh.slot_count()
    assert seal("custom", [15, -15]).slot_count() == 16
