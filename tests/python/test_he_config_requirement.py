import pytest

import _pynorvanta_cppwrappers as m


def test_defaults():
    req = m.HeConfigRequirement(1024, 3, 30, 10)
    assert (req.num_slots, req.multiplication_depth, req.fractional_part_precision,
            req.integer_part_precision) == (1024, 3, 30, 10)
    assert req.security_level == 128 and req.plaintext_modulus == -1
    assert not req.bootstrappable and not req.automatic_bootstrapping
    assert req.bootstrap_config is None
    assert m.HeConfigRequirement(1024, 3, 30, 10, 256).security_level == 256


def test_insecure():
    req = m.HeConfigRequirement.insecure(1024, 3)
    assert (req.security_level, req.fractional_part_precision, req.integer_part_precision) == (0, -1, -1)
    req = m.HeConfigRequirement.insecure(1024, 3, 30, 10)
    assert (req.security_level, req.fractional_part_precision, req.integer_part_precision) == (0, 30, 10)
    req.security_level = 0  # only the constructor checks the level


@pytest.mark.parametrize("call, exc, text", [
    (lambda: m.HeConfigRequirement(), TypeError,
     "^HeConfigRequirement\\(\\) missing 4 required arguments: 'num_slots', "),
    (lambda: m.HeConfigRequirement(1024.0, 3, 30, 10), TypeError, "incompatible constructor"),
    (lambda: m.HeConfigRequirement(1024, 3, 30, 10, 80), ValueError,
     r"Security level 80 is not supported: .* HeConfigRequirement.insecure\(\.\.\.\)"),
    (lambda: m.HeConfigRequirement(1024, 3, 30, 10).get_multi_party_config(), RuntimeError,
     "This HeConfigRequirement does not have multi-party configuration."),
])
def test_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_public_functions_is_a_view_and_assignment_copies():
    req = m.HeConfigRequirement(1024, 3, 30, 10)
    view = req.public_functions
    view.set_bool("encrypt", False)
    assert req.public_functions.get_bool("encrypt") is False
    pf = m.PublicFunctions()
    req.public_functions = pf
    pf.set_bool("encrypt", False)
    assert req.public_functions.get_bool("encrypt") is True
    del req
    assert view.get_bool("encrypt") in (True, False)  # the view keeps the requirement alive


def test_bootstrap_config_copy_in_and_none():
    req = m.HeConfigRequirement(1024, 3, 30, 10)
    cfg = m.BootstrapConfig()
    cfg.target_chain_index = 5
    req.bootstrap_config = cfg
    cfg.target_chain_index = 7
    assert req.bootstrap_config.target_chain_index == 5
    req.bootstrap_config.target_chain_index = 6
    assert req.bootstrap_config.target_chain_index == 6
    req.bootstrap_config = None
    assert req.bootstrap_config is None


def test_multi_party_config_copies():
    req = m.HeConfigRequirement(1024, 3, 30, 10)
    a, b = m.MultiPartyConfig(), m.MultiPartyConfig()
    a.participant_id, b.participant_id = 1, 2
    req.set_multi_party_config(a)
    req.set_multi_party_config(b)
    got = req.get_multi_party_config()
    assert got.participant_id == 2
    got.participant_id = 9
    assert req.get_multi_party_config().participant_id == 2
