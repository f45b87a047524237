import gc

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_contexts import product_rotated

pytestmark = pytest.mark.skipif(not hasattr(m, "OpenFheCkksContext"),
                                reason="OpenFHE backend not in the build")

P = 65537


def ckks_req(slots=4096, depth=2):
    r = m.HeConfigRequirement.insecure(slots, depth, 40, 10)
    r.public_functions.set_string("rotate", "default")
    return r


def bgv_req(slots=4096, depth=2, security=0):
    r = m.HeConfigRequirement.insecure(slots, depth, 40, 10)
    r.security_level = security
    r.plaintext_modulus = P
    r.public_functions.set_string("rotate", "default")
    return r


def residues(x):
    return np.mod(np.asarray(x, dtype=np.int64), P)


def test_classes_and_registration():
    assert m.HeContext.is_registered_context("OpenFHE_CKKS")
    assert not m.HeContext.is_registered_context("OpenFHE_BGV")
    with pytest.raises(RuntimeError):
        m.HeContext.create("OpenFHE_BGV", bgv_req())
    with pytest.raises(TypeError):
        m.OpenFheContext()
    assert m.OpenFheContext.clear_all_contexts() is None
    assert m.OpenFheCkksContext().clear_all_contexts() is None
    bgv = m.OpenFheBgvContext()
    assert isinstance(bgv, m.HeContext) and isinstance(bgv, m.OpenFheContext)
    assert issubclass(m.OpenFheCkksContext, m.OpenFheContext)
    assert bgv.get_scheme_name() == "BGV" and bgv.get_library_name() == "OpenFHE"
    with pytest.raises(RuntimeError, match="clone not implemented for this context"):
        bgv.clone()
    with pytest.raises(RuntimeError, match="HE context has not been initialized yet"):
        bgv.slot_count()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        bgv.init(None)
    assert m.OpenFheBgvContext.__doc__.startswith("An implementation of HeContext using the OpenFhe BGV")
    assert "truncated toward zero" in m.OpenFheBgvContext.init.__doc__


def test_ckks_computes_saves_and_loads_as_its_own_class(tmp_path):
    # What it computes is checked with the other backends (test_backend_arithmetic.py).
    he = m.OpenFheCkksContext()
    he.init(req=ckks_req())
    x, _, want = product_rotated(he, 3, plus_operand=False)

    # Beside the living saver, by bytes; the ciphertext moves over by bytes too.
    loaded = m.load_he_context(he.save_to_buffer())
    assert type(loaded) is m.OpenFheCkksContext and not loaded.has_secret_key()
    he.save_secret_key_to_file(str(tmp_path / "sk.bin"))
    loaded.load_secret_key_from_file(str(tmp_path / "sk.bin"))
    y = m.load_ctile(loaded, x.save_to_buffer())
    assert np.max(np.abs(np.asarray(m.Encoder(loaded).decrypt_decode_double(y)) - want)) < 1e-5
    assert he.clear_keys() is None


def test_ckks_decryption_adds_noise_of_the_errors_size():
    # Each decryption of one ciphertext draws its own noise, as OpenFHE's decryption does,
    # so that shown results tell nothing of the key through their error; it stays within
    # the noise the backend states.
    req = ckks_req(slots=1024)
    he = m.OpenFheCkksContext()
    stated = he.get_operation_noise(req, False)
    he.init(req=req)
    enc = m.Encoder(he)
    a = np.random.default_rng(5).uniform(-1, 1, 1024)
    x = enc.encode_encrypt(a)
    x.multiply(x)
    first, second = (np.asarray(enc.decrypt_decode_double(x)) for _ in range(2))
    assert np.any(first != second)
    assert np.max(np.abs(first - second)) <= 2 * stated
    assert np.max(np.abs(first - a * a)) <= stated


def test_bgv_refusals_leave_the_object_usable():
    he = m.OpenFheBgvContext()
    boot = bgv_req()
    boot.bootstrappable = True
    conj = bgv_req()
    conj.public_functions.set_string("conjugate", "true")
    insecure_ring = bgv_req(security=128)
    # OpenFHE would end the interpreter on the first encode under this modulus.
    not_prime = bgv_req()
    not_prime.plaintext_modulus = 65536
    cases = [(boot, ValueError, "OpenFheBgvContext does not support bootstrapping"),
             (conj, ValueError, "the given PublicFunctions object is not supported by this HeContext"),
             (not_prime, ValueError, "requires a prime plaintext modulus"),
             (bgv_req(security=257), RuntimeError, "Security level above 256 not supported"),
             (insecure_ring, RuntimeError, r"HE standards recommendation \(16384\)")]
    for req, error, text in cases:
        with pytest.raises(error, match=text):
            he.init(req=req)
        with pytest.raises(RuntimeError, match="not been initialized"):
            he.slot_count()
    he.init(req=bgv_req())
    assert he.slot_count() == 4096
    he.clear_keys()


def test_bgv_exact_arithmetic_encoding_and_a_fresh_process(tmp_path, run_python):
    he = m.OpenFheBgvContext()
    he.init(bgv_req())
    enc = m.Encoder(he)
    rng = np.random.default_rng(5)
    a = rng.integers(-2**15 + 1, 2**15, 4096)
    b = rng.integers(-2**15 + 1, 2**15, 4096)
    x = enc.encode_encrypt(a.astype(float))
    y = enc.encode_encrypt(b.astype(float))
    s = x.__copy__()
    s.add(y)
    s.add_scalar(7)
    x.multiply(y)
    x.multiply_scalar(-3)
    x.rotate(5)
    assert np.array_equal(residues(enc.decrypt_decode_double(s)), residues(a + b + 7))
    assert np.array_equal(residues(enc.decrypt_decode_double(x)), residues(np.roll(-3 * a * b, -5)))

    p = enc.encode([2.9, -2.9, 7.0])
    assert list(enc.decode_double(p))[:3] == [2.0, -2.0, 7.0]
    for bad, text in ((float("nan"), "only finite values"), (1e19, "Cannot encode the value 1e\\+19")):
        with pytest.raises(ValueError, match=text):
            enc.encode([1.0, bad])
    # A real scalar is not BGV's: OpenFHE refuses it and nothing changes.
    with pytest.raises(RuntimeError):
        x.multiply_scalar(2.5)

    he.save_to_file(str(tmp_path / "ctx.bin"))
    he.save_secret_key_to_file(str(tmp_path / "sk.bin"))
    y.save_to_file(str(tmp_path / "ct.bin"))
    np.save(tmp_path / "b.npy", b)
    res = run_python(f"""
import numpy as np
import _pynorvanta_cppwrappers as m
he = m.OpenFheBgvContext()
he.load_from_file({str(tmp_path / "ctx.bin")!r})
he.load_secret_key_from_file({str(tmp_path / "sk.bin")!r})
c = m.load_ctile_from_file(he, {str(tmp_path / "ct.bin")!r})
c.rotate(5)
got = np.mod(np.asarray(m.Encoder(he).decrypt_decode_double(c), dtype=np.int64), {P})
want = np.mod(np.roll(np.load({str(tmp_path / "b.npy")!r}), -5), {P})
assert np.array_equal(got, want)
print("rotated with loaded keys")
""")
    assert res.returncode == 0, res.stdout + res.stderr
    assert "rotated with loaded keys" in res.stdout
    he.clear_keys()


def test_objects_outlive_their_context_and_cleared_keys_raise():
    for make, req in ((m.OpenFheCkksContext, ckks_req()), (m.OpenFheBgvContext, bgv_req())):
        he = make()
        he.init(req)
        enc = m.Encoder(he)
        x = enc.encode_encrypt([1.0, 2.0, 3.0])
        p = enc.encode([1.0, 1.0, 1.0])
        del he
        gc.collect()
        x.multiply(x)
        x.add_plain(p)
        got = np.asarray(enc.decrypt_decode_double(x))[:3]
        assert np.max(np.abs(got - [2.0, 5.0, 10.0])) < 1e-5

        # Keys are cleared for every OpenFHE context of the process, here through
        # another one; the missing keys are OpenFHE's error, never a crash.
        assert m.OpenFheBgvContext().clear_keys() is None
        with pytest.raises(RuntimeError):
            x.multiply(x)
        with pytest.raises(RuntimeError):
            x.rotate(1)
