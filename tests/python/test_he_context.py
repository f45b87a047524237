import os

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

# The test command runs this file again without the optional backends.
pytestmark = pytest.mark.backends

INSECURE = m.HeConfigRequirement.insecure(8, 3, 30, 10)


def test_create_and_clone_are_typed_by_backend():
    name = m.MOCKUP_LIBRARY_NAME + "_" + m.MOCKUP_SCHEME_NAME
    assert m.HeContext.is_registered_context(name)
    he = m.HeContext.create(name, INSECURE)
    assert type(he) is m.MockupContext and he.slot_count() == 8
    assert isinstance(he, m.TrackingContext) and isinstance(he, m.HeContext)
    cl = he.clone()
    assert type(cl) is m.MockupContext
    req = cl.get_he_config_requirement()  # uninitialised: the library's default requirement
    assert (req.num_slots, req.multiplication_depth, req.security_level) == (-1, -1, 128)
    first = m.HeContext.create(["NoSuch_Backend", name])
    assert type(first) is m.MockupContext


@pytest.mark.parametrize("call, exc, text", [
    (lambda he: m.HeContext(), TypeError, "No constructor defined"),
    (lambda he: m.TrackingContext(), TypeError, "No constructor defined"),
    (lambda he: m.HeContext.create("NoSuch", INSECURE), RuntimeError,
     "No registered HE context under the name NoSuch"),
    (lambda he: m.HeContext.create([]), ValueError, "No suitable HE context found"),
    (lambda he: m.HeContext.create("Mockup_Mockup", m.HeConfigRequirement(8, 3, 30, 10)),
     RuntimeError, "Given configuration requirement is not feasible"),
    (lambda he: m.HeContext.create(["NoSuch"]), ValueError, "No suitable HE context found"),
    (lambda he: m.HeContext.create("Mockup_Mockup"), TypeError, "incompatible function arguments"),
    (lambda he: he.set_default_device(m.DEVICE_GPU, 0, True), RuntimeError,
     "Hybrid utilization of different device types is applicable only for DEVICE_CPU as the "
     "default device type"),
    (lambda he: he.set_automatic_bootstrapping(True), RuntimeError,
     "This HeContext does not support bootstrapping."),
    (lambda he: he.load_from_buffer(he.save_to_buffer()), RuntimeError,
     "HE context has already been initialized"),
    (lambda he: m.MockupContext().save_to_buffer(), RuntimeError,
     "HE context has not been initialized yet"),
    (lambda he: he.init(INSECURE), RuntimeError, "HE context has already been initialized"),
    (lambda he: he.load_secret_key(bytearray(he.save_secret_key())), TypeError,
     "incompatible function arguments"),
    (lambda he: he.get_min_feasible_num_slots(m.HeConfigRequirement.insecure(8, -1, 30, 10)),
     ValueError, "getMinFeasibleNumSlots"),
    (lambda he: he.save_to_file("x", public_functions=m.PublicFunctions()), TypeError,
     "got an unexpected keyword argument 'public_functions'; its signatures are"),
    (lambda he: m.load_he_context(m.Encoder(he).encode_encrypt(1).save_to_buffer()),
     RuntimeError, "loading failed due to a mismatching class name field"),
    (lambda he: m.load_he_context_from_file("/nonexistent/ctx.bin"), RuntimeError,
     "Failed to open file /nonexistent/ctx.bin"),
])
def test_errors(he, call, exc, text):
    with pytest.raises(exc, match=text):
        call(he)


def test_queries_and_copies(he):
    assert he.get_library_name() == "Mockup" and he.get_scheme_name() == "Mockup"
    assert he.has_secret_key()
    assert he.get_default_device() == (m.DEVICE_CPU, 0)
    he.set_default_device(m.DEVICE_CPU, 0, True)
    assert he.get_hybrid_device_utilization()
    he.set_automatic_bootstrapping(False)
    assert isinstance(he.print_signature(), str)
    traits = he.get_traits()
    traits.supports_gpu = not traits.supports_gpu
    assert he.get_traits().supports_gpu != traits.supports_gpu
    req = he.get_he_config_requirement()
    req.num_slots = 1024
    assert he.get_he_config_requirement().num_slots == 8
    assert he.get_min_feasible_num_slots(INSECURE) in [-1] + [2 ** k for k in range(2, 17)]


def test_traits_properties(he):
    t = he.get_traits()
    before = t.supports_bootstrapping
    t.supports_bootstrap_utils = not t.supports_bootstrap_utils
    assert t.supports_bootstrapping == before
    t.arithmetic_modulus = 2 ** 64 - 1
    assert t.arithmetic_modulus == 2 ** 64 - 1
    for bad in (-1, 3.0, 2 ** 64):
        with pytest.raises(TypeError):
            t.arithmetic_modulus = bad
    for bad in ("yes", 0, None):  # a flag takes a bool, never a number's truth value
        with pytest.raises(TypeError, match="supports_gpu must be of type bool"):
            t.supports_gpu = bad
    t.supports_gpu = np.False_
    assert t.supports_gpu is False


def test_save_and_load_context_and_secret_key(he, tmp_path):
    buf = he.save_to_buffer()
    with pytest.raises(RuntimeError, match="^The buffer holds 14 bytes after the object"):
        m.load_he_context(buf + b"trailing bytes")
    loaded = m.load_he_context(buf)
    assert type(loaded) is m.MockupContext and loaded.slot_count() == 8
    path = str(tmp_path / "ctx.bin")
    assert he.save_to_file(path) == os.path.getsize(path)
    assert he.save_to_file(path, public_fuctions=he.get_public_functions()) > 0
    fresh = m.MockupContext()
    fresh.load_from_buffer(open(path, "rb").read())
    assert fresh.slot_count() == 8
    assert type(m.load_he_context_from_file(path)) is m.MockupContext
    assert len(he.save_to_buffer(public_functions=he.get_public_functions())) > 0


def test_module_constants():
    assert m.SEAL_LIBRARY_NAME + "_" + m.CKKS_SCHEME_NAME == "SEAL_CKKS"
    assert (m.HEAAN_LIBRARY_NAME, m.OPENFHE_LIBRARY_NAME, m.LATTIGO_LIBRARY_NAME,
            m.EMPTY_LIBRARY_NAME) == ("HEaaN", "OpenFHE", "Lattigo", "Empty")
    assert (m.TFHE_SCHEME_NAME, m.BGV_SCHEME_NAME, m.EMPTY_SCHEME_NAME) == ("TFHE", "BGV", "Empty")


def test_tracking_stats(he):
    he.start_operation_count_track()
    assert isinstance(he.get_stats_and_clear(), str)


def test_modulus_chain_is_a_uint64_copy():
    if not m.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL backend is not in this build")
    he = m.HeContext.create("SEAL_CKKS", m.HeConfigRequirement(8192, 3, 40, 20))
    chain = he.get_modulus_chain()
    assert chain.dtype == np.uint64 and chain.ndim == 1 and len(chain) >= 4
    chain[0] = 0
    assert he.get_modulus_chain()[0] != 0


def _simulator():
    he = m.MockupContext()
    he.init(INSECURE)
    return he


def _lattigo():
    if not hasattr(m, "LattigoContext"):
        pytest.skip("built without lattigo")
    he = m.LattigoContext()
    he.init(m.HeConfigRequirement(4096, 2, 30, 3))
    return he


@pytest.mark.parametrize("make", [_simulator, _lattigo], ids=["simulator", "lattigo"])
@pytest.mark.parametrize("extra", [1, 50, 51])
def test_bytes_after_a_secret_key_are_refused_naming_their_count(make, extra, tmp_path):
    """As a buffer and as a file; the context is left without the key, and takes the
    key alone afterwards."""
    he = make()
    key = he.save_secret_key()
    path = tmp_path / "sk.bin"
    path.write_bytes(key + b"\x07" * extra)
    for load in (lambda c: c.load_secret_key(key + b"\x07" * extra),
                 lambda c: c.load_secret_key_from_file(str(path))):
        server = m.load_he_context(he.save_to_buffer())
        with pytest.raises(RuntimeError, match=f"(?<![0-9]){extra} bytes after"):
            load(server)
        assert not server.has_secret_key()
        server.load_secret_key(key)
        assert server.has_secret_key()
