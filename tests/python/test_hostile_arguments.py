"""Values a careless or hostile caller passes from Python: nonsense scales, objects of
another context, integers outside an enumeration, requirements with a field left
out. Each is refused with a sentence naming the value, and changes nothing."""
import math
import re

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_contexts import backends, mockup


def _insecure(slots=8):
    return m.HeConfigRequirement.insecure(slots, 3, 30, 10)


def _backends():
    debug = ("debug", lambda: m.DebugContext(mockup(8), mockup(8)))
    return backends()[:1] + [debug] + backends()[1:]


@pytest.fixture(scope="module", params=_backends(), ids=lambda b: b[0])
def ctx(request):
    he = request.param[1]()
    return he, m.Encoder(he)


BAD_SCALES = [math.nan, math.inf, -math.inf, 0.0, -1.0, -1e-300]

# (what is set, how to set it, how to read it back or None)
SCALE_SETTERS = [
    ("CTile.set_scale", lambda he, enc, c, p, s: c.set_scale(s), lambda he, enc, c, p: None),
    ("PTile.set_scale", lambda he, enc, c, p, s: p.set_scale(s), lambda he, enc, c, p: None),
    ("HeContext.set_default_scale", lambda he, enc, c, p, s: he.set_default_scale(s),
     lambda he, enc, c, p: he.get_default_scale()),
    ("Encoder.set_default_scale", lambda he, enc, c, p, s: enc.set_default_scale(s), None),
]


@pytest.mark.parametrize("what, set_scale, get_scale", SCALE_SETTERS,
                         ids=[s[0] for s in SCALE_SETTERS])
@pytest.mark.parametrize("bad", BAD_SCALES, ids=str)
def test_a_scale_that_is_not_positive_and_finite_is_refused(ctx, what, set_scale, get_scale,
                                                            bad):
    he, enc = ctx
    c = enc.encode_encrypt([1.0, 2.0])
    p = enc.encode([1.0, 2.0])
    before = get_scale(he, enc, c, p) if get_scale else None
    text = re.escape(f"The scale {bad:g} is not a positive finite number").replace("nan", "-?nan")
    with pytest.raises(ValueError, match="^" + text + "$"):
        set_scale(he, enc, c, p, bad)
    if get_scale:
        after = get_scale(he, enc, c, p)
        assert after == before or (math.isnan(after) and math.isnan(before))
    assert np.allclose(enc.decrypt_decode_double(c)[:2], [1.0, 2.0], atol=1e-3)


def _two_contexts():
    return mockup(), mockup()


def test_a_plaintext_of_another_context_is_refused_before_any_change():
    he1, he2 = _two_contexts()
    e1, e2 = m.Encoder(he1), m.Encoder(he2)
    for op in ("add",):
        p = e1.encode([2.0])
        with pytest.raises(ValueError, match=r"The operand belongs to the HE context with id "
                           rf"{he2.get_context_id()} \(Mockup\), not to this one with id "
                           rf"{he1.get_context_id()} \(Mockup\)"):
            getattr(p, op)(e2.encode([3.0]))
        assert e1.decode_double(p)[0] == 2.0


# Each member writes a result into its first argument, an output tensor; t is a
# tensor of the evaluator's context.
OUTPUT_MEMBERS = [
    ("multiply_many", "multiplyMany", "m.CTileTensorVector([t, t])"),
    ("compute_Lagrange_Basis", "computeLagrangeBasis", "t, [0.0, 1.0, 2.0], 1"),
    ("reshape_vector_horizontal_to_vertical", "reshapeVectorHorizontalToVertical", "t"),
    ("partial_sums_indicators_get_layer_zero", "partialSumsIndicators", "t"),
    ("partial_sums_indicators_get_layer_one", "partialSumsIndicators", "t"),
    ("partial_sums_indicators_get_layer", "partialSumsIndicatorsGetLayer", "t, t, 2"),
]


@pytest.mark.parametrize("member, name, args", OUTPUT_MEMBERS)
def test_an_output_tensor_of_another_context_is_refused_before_any_change(member, name, args,
                                                                          run_python):
    # In a fresh interpreter: before the refusal, the output was rebound to the
    # evaluator's context, which the Python object did not keep alive.
    res = run_python(f"""
import gc
import numpy as np
import _pynorvanta_cppwrappers as m
def ctx():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(32, 3, 30, 10))
    return he
he1, he2 = ctx(), ctx()
t = m.TTEncoder(he1).encode_encrypt(m.TTShape([32, 1]), np.full((4, 1), 0.5))
enc2 = m.TTEncoder(he2)
out = enc2.encode_encrypt(m.TTShape([32, 1]), np.full((4, 1), 7.0))
fe = m.TTFunctionEvaluator(he1)
try:
    fe.{member}(out, {args})
except ValueError as e:
    assert str(e) == "{name}: the output tile tensor belongs to another context", str(e)
else:
    raise AssertionError("an output of another context was accepted")
del fe, t, he1
gc.collect()
assert np.allclose(enc2.decrypt_decode_double(out), 7.0)
""")
    assert res.returncode == 0, res.stdout + res.stderr


ENUMS = ["Verbosity", "BootstrapRange", "DeviceType", "EvalType", "SigmoidType",
         "GenericPackingOption", "MultiPartyRole", "NumberSize", "NumberSigned", "ProtocolType",
         "RotationSetType", "ConjugationSupport", "ActionType", "LazyMode", "OptimizationTarget"]


@pytest.mark.parametrize("name", ENUMS)
def test_an_enumeration_refuses_a_value_outside_its_members(name):
    cls = getattr(m, name)
    members = dict(cls.__members__)
    assert len(members) >= 2
    values = sorted(int(v) for v in members.values())
    for v in values:  # every member still constructs from its value, and pickles
        assert cls(v) == cls(value=v) and int(cls(v)) == v
        import pickle
        assert pickle.loads(pickle.dumps(cls(v))) == cls(v)
    for bad in (max(values) + 1, min(values) - 1, 99, -7):
        if bad in values:
            continue
        if bad < 0:  # an enumeration of unsigned values takes no negative number at all
            with pytest.raises((ValueError, TypeError)):
                cls(bad)
            continue
        with pytest.raises(ValueError, match=f"^{bad} is not a valid {name}: expected one of "):
            cls(bad)
        obj = cls.__new__(cls)  # as unpickling makes it
        with pytest.raises(ValueError, match=f"^{bad} is not a valid {name}"):
            obj.__setstate__(bad)


def test_no_entry_point_receives_an_enumeration_value_outside_its_members():
    he = m.HeContext.create("Mockup_Mockup", _insecure())
    enc = m.Encoder(he)
    with pytest.raises(ValueError, match="^5 is not a valid DeviceType"):
        enc.set_default_device(m.DeviceType(5), 0)
    with pytest.raises(ValueError, match="^42 is not a valid Verbosity"):
        he.to_string(m.Verbosity(42))
    with pytest.raises(TypeError):
        he.to_string(42)  # a bare integer is not a level


@pytest.mark.parametrize("req, text", [
    (lambda: m.HeConfigRequirement.insecure(1024, -1, 30, 10),
     "The requirement's multiplication_depth is -1 (not set): set it to 0 or more"),
    (lambda: m.HeConfigRequirement.insecure(1024, 2),
     "The requirement's fractional_part_precision is -1 (not set): set it to 1 or more"),
    (lambda: m.HeConfigRequirement.insecure(-1, 2, 30, 10),
     "The requirement's num_slots is -1 (not set): set it to 1 or more"),
])
# The simulators and OpenFHE check the fields themselves; SEAL and lattigo stopped at
# an internal assertion.
@pytest.mark.parametrize("backend", [b for b in ("SEAL_CKKS", "Lattigo_CKKS")
                                     if m.HeContext.is_registered_context(b)])
def test_a_requirement_with_a_field_left_out_is_refused_naming_it(backend, req, text):
    with pytest.raises(ValueError) as info:
        m.HeContext.create(backend, req())
    assert str(info.value) == text
    assert "Assertion" not in str(info.value) and ".cpp" not in str(info.value)


@pytest.mark.skipif(not hasattr(m, "LattigoContext"), reason="lattigo backend not in the build")
@pytest.mark.parametrize("req, text", [
    (m.HeConfigRequirement(8192, 4, 40, 20, 128),
     "no preset offers 8192 slots, depth 4, 40 fractional and 20 integer bits at security "
     "level 128 (the presets of 8192 slots have at most 34 fractional and 11 integer bits)"),
    (m.HeConfigRequirement(8192, 12, 30, 10, 128), "(the deepest such preset has depth 9)"),
    (m.HeConfigRequirement(1 << 20, 4, 30, 10, 128), "(the presets have at most "),
    (m.HeConfigRequirement.insecure(1024, 2, 50, 20),
     "the sum of fractional and integer bits 70 is above 60"),
    (m.HeConfigRequirement.insecure(1024, 40, 30, 10), "the multiplication depth 40 is above 33"),
    (m.HeConfigRequirement.insecure(1024, 2, 10, 10),
     "the fractional part precision 10 is below 16"),
    (m.HeConfigRequirement.insecure(1000, 2, 30, 10), "the slot count 1000 is not a power of 2"),
    # A depth below -1 (not set) no requirement takes: test_setting_checks.py.
])
def test_lattigo_names_the_value_and_the_limit_it_refuses(req, text):
    he = m.LattigoContext()
    with pytest.raises(RuntimeError) as info:
        he.init(req)
    assert str(info.value).startswith("Lattigo does not support the requested requirements: ")
    assert text in str(info.value)
    with pytest.raises(RuntimeError, match="HE context has not been initialized yet"):
        he.save_to_buffer()
