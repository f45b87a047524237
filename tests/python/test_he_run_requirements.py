"""HeRunRequirements from Python: defaults, the library's refusals passed through with
their messages, number conversions, limits and context options."""
import re

import pytest

import _pynorvanta_cppwrappers as m

# The test command runs this file again without the optional backends.
pytestmark = pytest.mark.backends

OT = m.OptimizationTarget
HEADER = "*** Effective HE run requirements: ***"


def lines(r):
    return repr(r).splitlines()


def test_defaults():
    text = repr(m.HeRunRequirements())
    assert text.startswith(HEADER)
    for line in ("Optimization target: server-side CPU consumption per sample", "Batch size: 1",
                 "Model encrypted: true", "Security level: 128", "Integer part precision: 10",
                 "Fractional part precision: 36"):
        assert line in text.splitlines(), line
    assert "Maximal" not in text


def test_optimization_target():
    assert OT(1) == OT.CLIENT_SIDE_CPU_PER_SAMPLE and OT(1).value == 1
    assert OT.CLIENT_SIDE_CPU_PER_SAMPLE.name == "CLIENT_SIDE_CPU_PER_SAMPLE"
    assert OT(2) == OT.END_TO_END_LATENCY_PER_SAMPLE
    r = m.HeRunRequirements()
    with pytest.raises(TypeError):
        r.set_optimization_target(1)
    with pytest.raises(ValueError, match="^3 is not a valid OptimizationTarget"):
        OT(3)
    for target, text in [(OT.CLIENT_SIDE_CPU_PER_SAMPLE, "client-side CPU consumption per sample"),
                         (OT.END_TO_END_LATENCY_PER_SAMPLE, "end-to-end latency per sample")]:
        r.set_optimization_target(target)
        assert "Optimization target: " + text in lines(r)


def refused_then_unchanged(r, call, exc, message):
    before = repr(r)
    with pytest.raises(exc, match="^" + re.escape(message)):
        call(r)
    assert repr(r) == before


@pytest.mark.parametrize("first, call, exc, message", [
    (lambda r: r.set_no_fixed_batch_size(), lambda r: r.optimize_for_batch_size(16), ValueError,
     'Cannot optimize for a specific batch size, "no fixed batch size" mode was set'),
    (lambda r: r.optimize_for_batch_size(16), lambda r: r.set_no_fixed_batch_size(), ValueError,
     'Cannot set "no fixed batch size" mode, optimization for an explicit batch size was '
     "already set"),
    (None, lambda r: r.set_security_level(127), ValueError,
     "Setting security level to below 128 is not allowed."),
    (None, lambda r: r.set_fixed_num_slots(1000), ValueError,
     "Number of fixed slots must be a power of 2, 1000 given"),
    (None, lambda r: r.set_lazy_mode(m.LazyMode.LAZY_LOADING), RuntimeError,
     "Lazy loading of the model weights requires specifying a directory in disk to write the "
     "objects in."),
    (None, lambda r: r.set_system_spec(0, 16.0, 1000000, 1000000), ValueError,
     "Parallelization speedup must be positive"),
    (None, lambda r: r.set_system_spec(4.0, 16.0, 1000000, 0), ValueError,
     "Upload speed must be positive"),
    (None, lambda r: r.set_max_model_memory(0), ValueError, "Limit value must be positive"),
    (None, lambda r: r.set_max_inference_cpu_time(-5), ValueError, "Limit value must be positive"),
    (None, lambda r: r.set_max_fit_cpu_time(-5), ValueError, "Limit value must be positive"),
    (None, lambda r: r.set_he_context_options([]), ValueError,
     "No HE context options were given when setting HE context options. Please include at least "
     'one HeContext object in the list of context options when calling "setHeContextOptions".'),
    (lambda r: r.set_he_context_options(["Mockup_Mockup"]),
     lambda r: r.set_he_context_options(["Mockup_Mockup", "No_Such"]), RuntimeError,
     "No registered HE context under the name No_Such"),
    (lambda r: r.set_he_context_options(["Mockup_Mockup"]),
     lambda r: r.set_explicit_he_config_requirement(m.HeConfigRequirement.insecure(64, -1)),
     ValueError, "The requirement's multiplication_depth is -1 (not set)"),
])
def test_a_refused_call_names_its_fault_and_changes_nothing(first, call, exc, message):
    r = m.HeRunRequirements()
    if first:
        first(r)
    refused_then_unchanged(r, call, exc, message)


def test_accepted_settings_show_in_the_text(tmp_path):
    r = m.HeRunRequirements()
    r.set_security_level(128)
    r.set_fixed_num_slots(1024)
    r.set_lazy_mode(m.LazyMode.LAZY_LOADING, str(tmp_path))
    r.set_system_spec(4.0, 16.0, 1000000, 1000000)
    r.set_max_model_memory(1)
    r.set_max_input_memory(2**40)  # limits are 64-bit
    r.set_aes_key_size(128)
    r.set_circuit_optimization(True)
    text = lines(r)
    assert "Lazy load dir: " + str(tmp_path) in text
    assert [t for t in text if t.startswith("Maximal")] == [
        "Maximal model memory (bytes): 1", "Maximal input memory (bytes): 1099511627776"]
    assert r.get_optimized_device() == m.DeviceType.DEVICE_CPU
    r.set_optimized_device(m.DeviceType.DEVICE_GPU)
    assert r.get_optimized_device() == m.DeviceType.DEVICE_GPU


@pytest.mark.parametrize("call", [
    lambda r: r.optimize_for_batch_size(2**40),
    lambda r: r.optimize_for_batch_size(8.0),
    lambda r: r.set_security_level(2**31),
    lambda r: r.set_max_model_memory(1.5),
    lambda r: r.set_aes_key_size(-1),
    lambda r: r.set_he_context_options("SEAL_CKKS"),
    lambda r: r.set_he_context_options([m.MockupContext(), "SEAL_CKKS"]),
    lambda r: r.set_lazy_mode(2),
])
def test_arguments_that_do_not_convert_are_type_errors(call):
    r = m.HeRunRequirements()
    before = repr(r)
    with pytest.raises(TypeError):
        call(r)
    assert repr(r) == before


def test_context_options_by_object_and_by_name():
    r = m.HeRunRequirements()
    he = m.MockupContext()
    r.set_he_context_options([he])
    assert "HE context options: Mockup_Mockup " in lines(r)
    names = ["Mockup_Mockup"] + [n for n in ("SEAL_CKKS", "Lattigo_CKKS")
                                 if m.HeContext.is_registered_context(n)]
    r.set_he_context_options(names)
    assert "HE context options: " + "".join(n + " " for n in names) in lines(r)
    r.set_he_context_options(["Mockup_Mockup"])
    r.set_explicit_he_config_requirement(m.HeConfigRequirement.insecure(64, 3, 30, 10))
    text = lines(r)
    assert "Explicit HE config requirement:" in text and "Number of slots: 64" in text


def test_set_not_secure_raises_a_security_warning(capfd):
    r = m.HeRunRequirements()
    with pytest.warns(m.SecurityWarning, match=r"^security will be off in this run\.$"):
        r.set_not_secure()
    assert "Security level: 0 (insecure)" in lines(r)
    assert capfd.readouterr() == ("", "")
