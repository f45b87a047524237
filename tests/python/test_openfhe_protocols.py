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


def participant(pid, slots=SLOTS, depth=5):
    cfg = m.MultiPartyConfig()
    cfg.participant_id = pid
    cfg.set_key_owners_ids(KEY_OWNERS)
    cfg.initiator_id = INITIATOR
    cfg.aggregator_id = AGGREGATOR
    req = m.HeConfigRequirement.insecure(slots, depth, 50, 10)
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


def test_an_altered_relinearisation_share_fails_key_generation_on_every_participant():
    parties = {pid: participant(pid, slots=512, depth=2) for pid in KEY_OWNERS}
    protocols = {pid: m.InitProtocol(he) for pid, he in parties.items()}
    assert {p.get_total_number_of_rounds() for p in protocols.values()} == {8}
    inboxes = {pid: m.ProtocolMessageVector() for pid in parties}
    for _ in range(4):  # the messages of round 4 carry the relinearisation shares
        complete, inboxes = step(parties, protocols, inboxes)
        assert complete
    # Owner 2's share reaches the aggregator with the second half of its key taken
    # from owner 1's share: every value is still a valid residue.
    saved = {msg.get_source_participant_id(): msg.save_to_buffer() for msg in inboxes[AGGREGATOR]}
    assert len(saved[1]) == len(saved[2])
    half = len(saved[2]) // 2
    altered = m.ProtocolMessage(parties[AGGREGATOR])
    altered.load_from_buffer(saved[2][:half] + saved[1][half:])
    inboxes[AGGREGATOR] = m.ProtocolMessageVector(
        [msg for msg in inboxes[AGGREGATOR] if msg.get_source_participant_id() != 2] + [altered])
    for _ in range(3):
        complete, inboxes = step(parties, protocols, inboxes)
        assert complete
    # Every participant fails the last round and keeps no key of the run.
    for pid, proto in protocols.items():
        with pytest.raises(RuntimeError, match=f"key check, so participant {pid} dropped the keys"):
            proto.execute_next_round(m.ProtocolMessageVector(), inboxes[pid])
        assert proto.needs_another_round()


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

