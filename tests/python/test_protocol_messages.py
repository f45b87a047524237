import pytest

import _pynorvanta_cppwrappers as m
from test_protocols import KEY_OWNERS, participant, run


@pytest.fixture(scope="module")
def messages():
    """The participants after key generation, and five of the messages they sent."""
    parties = {pid: participant(pid) for pid in KEY_OWNERS}
    msgs = []
    assert run(parties, {pid: m.InitProtocol(he) for pid, he in parties.items()}, msgs)
    assert len({sig(x) for x in msgs[:5]}) == 5
    return parties, msgs[:5]


def sig(msg):
    return (msg.get_protocol_type(), msg.get_source_participant_id(), msg.get_destination_role(),
            msg.get_to_be_received_on_round())


def test_empty_vector():
    v = m.ProtocolMessageVector()
    assert len(v) == 0 and not v and repr(v) == "ProtocolMessageVector[]"
    with pytest.raises(IndexError):
        v.pop()
    with pytest.raises(IndexError):
        v[0]


def test_elements_are_copies_and_stay_valid(messages):
    _, msgs = messages
    v = m.ProtocolMessageVector()
    v.append(msgs[0])
    first = v[0]
    assert first is v[0] and sig(first) == sig(msgs[0])
    assert repr(v).startswith("ProtocolMessageVector[") and repr(v).endswith("]")
    v.insert(0, msgs[1])
    v.clear()
    assert sig(first) == sig(msgs[0])          # still valid after the vector changed
    assert first.save_to_buffer() == msgs[0].save_to_buffer()
    # The vector holds copies: loading other bytes into the source leaves it alone.
    src = m.ProtocolMessage(messages[0][2])
    src.load_from_buffer(msgs[0].save_to_buffer())
    v.append(src)
    src.load_from_buffer(msgs[1].save_to_buffer())
    assert sig(v[0]) == sig(msgs[0])


def test_indexing_and_slices(messages):
    _, msgs = messages
    v = m.ProtocolMessageVector(msgs)
    assert [sig(x) for x in v] == [sig(x) for x in msgs]
    assert sig(v[-1]) == sig(msgs[4])
    for x in v:                      # changing the vector inside a loop is safe
        v.append(x)
        del v[0]
    assert [sig(x) for x in v] == [sig(x) for x in msgs]
    with pytest.raises(IndexError):
        v[len(v)]
    with pytest.raises(IndexError):
        v.insert(len(v) + 1, msgs[0])
    w = v[0:2]
    assert type(w) is m.ProtocolMessageVector and len(w) == 2 and w[0] is not v[0]
    with pytest.raises(RuntimeError, match="Left and right hand size of slice assignment"):
        v[0:2] = v[0:3]
    assert [sig(x) for x in v] == [sig(x) for x in msgs]
    del v[::2]
    assert [sig(x) for x in v] == [sig(msgs[1]), sig(msgs[3])]
    popped = v.pop(0)
    assert sig(popped) == sig(msgs[1]) and len(v) == 1
    v.insert(len(v), msgs[0])
    assert sig(v[1]) == sig(msgs[0])


def test_wrong_items_are_refused_and_extend_is_cut_back(messages):
    _, msgs = messages
    with pytest.raises(RuntimeError):
        m.ProtocolMessageVector([msgs[0], 3])
    v = m.ProtocolMessageVector([msgs[0]])
    with pytest.raises(RuntimeError):
        v.extend([msgs[1], "x"])
    assert len(v) == 1
    for bad in (lambda: v.append(None), lambda: v.append(3)):
        with pytest.raises(TypeError):
            bad()


def test_saved_bytes_load_into_another_participants_message(messages):
    parties, msgs = messages
    buf = msgs[0].save_to_buffer()
    back = m.ProtocolMessage(parties[3])
    back.load_from_buffer(buf)
    assert sig(back) == sig(msgs[0]) and back.get_class_name() == "ProtocolMessage"
    assert "\n" not in back.get_metadata_as_string(True)
    with pytest.raises(TypeError):
        back.get_metadata_as_string()



def test_messages_cannot_be_attached_to_a_storage(messages, tmp_path):
    msg = m.ProtocolMessage(messages[0][1])
    with pytest.raises(RuntimeError, match="^This object type doesn't support Storage$"):
        msg.attach_output_storage(m.FileStorage(str(tmp_path / "s"), True))
