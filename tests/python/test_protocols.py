import gc

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

R = m.MultiPartyRole
KEY_OWNERS, INITIATOR, AGGREGATOR = [1, 2, 3], 1, 3


def participant(pid, key_owners=KEY_OWNERS, initiator=INITIATOR, aggregator=AGGREGATOR):
    cfg = m.MultiPartyConfig()
    cfg.participant_id = pid
    cfg.set_key_owners_ids(key_owners)
    cfg.initiator_id = initiator
    cfg.aggregator_id = aggregator
    req = m.HeConfigRequirement.insecure(8, 3, 40, 10)
    req.set_multi_party_config(cfg)
    he = m.MockupContext()
    he.init(req)
    return he


def step(parties, protocols, inboxes, collect=None):
    """Runs one round of every participant with its inbox, carrying each message as
    bytes to the participants that hold its destination role; returns whether every
    round was complete, and the inboxes of the next round. `collect` receives every
    message produced."""
    complete = True
    outboxes = {}
    for pid, proto in protocols.items():
        out = m.ProtocolMessageVector()
        complete = proto.execute_next_round(out, inboxes[pid]) and complete
        outboxes[pid] = [msg.save_to_buffer() for msg in out]
        if collect is not None:
            collect.extend(out)
    inboxes = {pid: m.ProtocolMessageVector() for pid in parties}
    for sender, saved in outboxes.items():
        for buf in saved:
            for pid, proto in protocols.items():
                if pid == sender:
                    continue
                msg = m.ProtocolMessage(parties[pid])
                msg.load_from_buffer(buf)
                assert msg.get_source_participant_id() == sender
                if proto.is_role(msg.get_destination_role()):
                    inboxes[pid].append(msg)
    return complete, inboxes


def run(parties, protocols, collect=None):
    """Runs every participant's rounds (see step) to their end."""
    inboxes = {pid: m.ProtocolMessageVector() for pid in parties}
    complete = True
    passes = 0
    while any(p.needs_another_round() for p in protocols.values()):
        # Rounds wait for missing messages: a participant left without them would
        # otherwise keep this loop going forever.
        passes += 1
        assert passes <= 100, "the protocol made no progress"
        done, inboxes = step(parties, protocols, inboxes, collect)
        complete = done and complete
    return complete


@pytest.fixture
def keyed():
    """Three participants after key generation."""
    parties = {pid: participant(pid) for pid in KEY_OWNERS}
    protocols = {pid: m.InitProtocol(he) for pid, he in parties.items()}
    assert run(parties, protocols)
    return parties


def test_three_participants_generate_keys_and_decrypt(keyed):
    ids = {he.get_context_id() for he in keyed.values()}
    assert len(ids) == 1

    values = [1.5, -2.0, 3.25, 0.5]
    ctile = m.Encoder(keyed[2]).encode_encrypt(values)
    for _ in range(2):   # a second run after a reset works too
        protocols = {pid: m.DecryptProtocol(he) for pid, he in keyed.items()}
        for proto in protocols.values():
            proto.set_plaintext_aggregator_id(AGGREGATOR)
        protocols[2].set_input(ctile)
        assert protocols[2].is_role(R.MP_CIPHERTEXT_HOLDER)
        assert R.MP_PLAINTEXT_AGGREGATOR in protocols[AGGREGATOR].get_roles()
        assert run(keyed, protocols)
        out = protocols[AGGREGATOR].get_output_vector_double()
        assert out.dtype == np.float64 and out.ndim == 1
        assert np.allclose(out[:4], values)


def test_shares_of_an_earlier_decryption_are_refused(keyed):
    def start(values):
        protocols = {pid: m.DecryptProtocol(he) for pid, he in keyed.items()}
        for proto in protocols.values():
            proto.set_plaintext_aggregator_id(AGGREGATOR)
        protocols[2].set_input(m.Encoder(keyed[2]).encode_encrypt(values))
        return protocols

    sent = []
    assert run(keyed, start([1.0, 2.0]), sent)
    replayed = m.ProtocolMessageVector(
        [x for x in sent if x.get_destination_role() == R.MP_PLAINTEXT_AGGREGATOR
         and x.get_source_participant_id() != AGGREGATOR])
    assert len(replayed) == 2

    protocols = start([5.0, 6.0])
    inboxes = {pid: m.ProtocolMessageVector() for pid in keyed}
    for _ in range(2):
        complete, inboxes = step(keyed, protocols, inboxes)
        assert complete
    aggregator = protocols[AGGREGATOR]
    with pytest.raises(ValueError, match="The message belongs to another run of the protocol"):
        aggregator.execute_next_round(m.ProtocolMessageVector(), replayed)
    assert aggregator.get_current_round() == 3
    assert aggregator.execute_next_round(m.ProtocolMessageVector(), inboxes[AGGREGATOR])
    assert np.allclose(aggregator.get_output_vector_double()[:2], [5.0, 6.0])


def test_round_counting_and_refusals(keyed):
    proto = m.DecryptProtocol(keyed[1])
    assert proto.get_protocol_type() == m.PROTOCOL_DECRYPT
    assert proto.get_plaintext_aggregator_id() == -1
    assert proto.get_current_round() == 1 and proto.needs_another_round()
    proto.set_plaintext_aggregator_id(2)
    assert not proto.is_role(R.MP_PLAINTEXT_AGGREGATOR)
    with pytest.raises(RuntimeError, match="not initialized with CTile|protocol"):
        proto.get_output_vector_double()
    with pytest.raises(TypeError):
        proto.execute_next_round([], m.ProtocolMessageVector())
    with pytest.raises(TypeError):
        proto.is_role(1)
    assert proto.get_current_round() == 1
    with pytest.raises(TypeError):
        m.Protocol()
    for bad, text in ((m.CTile(keyed[1]), "input is empty"),
                      (m.Encoder(keyed[2]).encode_encrypt([1.0]),
                       "the input belongs to another HE context than the protocol")):
        with pytest.raises(ValueError, match=f"^AbstractDecryptProtocol::setInput - {text} "
                           r"\(DecryptProtocol\.set_input in Python\)$"):
            proto.set_input(bad)
        assert not proto.is_role(R.MP_CIPHERTEXT_HOLDER)
    proto.set_input(m.Encoder(keyed[1]).encode_encrypt([1.0]))
    with pytest.raises(RuntimeError, match=r"^AbstractDecryptProtocol::validateNotInit - input is "
                       r"already set\. \(DecryptProtocol\.set_input in Python\)$"):
        proto.set_input(m.Encoder(keyed[1]).encode_encrypt([2.0]))

    init = m.InitProtocol(keyed[1])
    assert init.get_protocol_type() == m.ProtocolType.PROTOCOL_INIT
    # Without the messages it needs, a round waits instead of advancing.
    while init.execute_next_round(m.ProtocolMessageVector(), m.ProtocolMessageVector()):
        pass
    waiting = init.get_current_round()
    assert 1 < waiting <= init.get_total_number_of_rounds()
    assert not init.execute_next_round(m.ProtocolMessageVector(), m.ProtocolMessageVector())
    assert init.get_current_round() == waiting and init.needs_another_round()
    init.reset_protocol()
    assert init.get_current_round() == 1 and init.needs_another_round()


def test_messages_from_the_wrong_participant_are_refused():
    parties = {pid: participant(pid) for pid in KEY_OWNERS}
    protocols = {pid: m.InitProtocol(he) for pid, he in parties.items()}
    out = m.ProtocolMessageVector()
    protocols[1].execute_next_round(out, m.ProtocolMessageVector())
    assert len(out) > 0
    # A message this participant sent is not accepted back.
    assert not protocols[1].is_input_message_valid_for_current_round(out[0])
    with pytest.raises(ValueError, match="^The given message is invalid: "):
        protocols[1].execute_next_round(m.ProtocolMessageVector(), out)


def test_objects_keep_their_context_alive():
    proto = m.InitProtocol(participant(1))
    msg = m.ProtocolMessage(participant(1))
    out = m.ProtocolMessageVector()
    gc.collect()
    proto.execute_next_round(out, m.ProtocolMessageVector())
    del proto
    gc.collect()
    saved = [x.save_to_buffer() for x in out]
    assert saved and msg.get_class_name() == "ProtocolMessage"
    msg.load_from_buffer(saved[0])
    assert msg.get_source_participant_id() == 1


def test_a_context_without_multi_party_support():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8, 3, 40, 10))
    with pytest.raises(RuntimeError, match="This HE context is not multi-party"):
        m.InitProtocol(he)
