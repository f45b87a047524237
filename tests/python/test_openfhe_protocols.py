"""Threshold CKKS over OpenFHE through the protocol classes: three participants
in one process, every message carried as bytes."""

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from test_protocols import step

pytestmark = pytest.mark.skipif(not hasattr(m, "OpenFheCkksContext"),
                                reason="OpenFHE backend not in the build")

R = m.MultiPartyRole
KEY_OWNERS, INITIATOR, AGGREGATOR = [1, 2, 3], 1, 3
SLOTS = 8192


def participant(pid):
    cfg = m.MultiPartyConfig()
    cfg.participant_id = pid
    cfg.set_key_owners_ids(KEY_OWNERS)
    cfg.initiator_id = INITIATOR
    cfg.aggregator_id = AGGREGATOR
    req = m.HeConfigRequirement.insecure(SLOTS, 5, 50, 10)
    req.public_functions.set_string("rotate", "default")
    req.set_multi_party_config(cfg)
    he = m.OpenFheCkksContext()
    he.init(req)
    return he


def run(parties, protocols):
    """Runs every participant's rounds one after another (see step), requiring every
    round to be complete."""
    inboxes = {pid: m.ProtocolMessageVector() for pid in parties}
    while any(p.needs_another_round() for p in protocols.values()):
        complete, inboxes = step(parties, protocols, inboxes)
        assert complete, "a round lacked messages"
    return True


def test_three_participants_generate_joint_keys_compute_and_decrypt():
    parties = {pid: participant(pid) for pid in KEY_OWNERS}
    protocols = {pid: m.InitProtocol(he) for pid, he in parties.items()}
    assert run(parties, protocols)
    assert len({he.get_context_id() for he in parties.values()}) == 1

    rng = np.random.default_rng(3)
    values = rng.uniform(-1, 1, SLOTS)
    ctile = m.Encoder(parties[2]).encode_encrypt(values)
    ctile.square()      # the joint relinearisation key
    ctile.rotate(1)     # the joint rotation keys
    expected = np.roll(values, -1) ** 2

    protocols = {pid: m.DecryptProtocol(he) for pid, he in parties.items()}
    for proto in protocols.values():
        proto.set_plaintext_aggregator_id(AGGREGATOR)
    protocols[2].set_input(ctile)
    assert run(parties, protocols)
    out = protocols[AGGREGATOR].get_output_vector_double()
    assert np.max(np.abs(out[:SLOTS] - expected)) < 1e-5
    for pid in (1, 2):
        assert len(protocols[pid].get_output_vector_double()) == 0

