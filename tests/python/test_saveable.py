import os

import pytest

import _pynorvanta_cppwrappers as m


@pytest.fixture
def ctile(enc):
    return enc.encode_encrypt([1.0, 2.0])


def test_buffers_and_files(he, ctile, tmp_path):
    assert ctile.get_class_name() == "CTile"
    buf = ctile.save_to_buffer()
    fresh = m.CTile(he)
    assert fresh.load_from_buffer(buf) is None
    assert fresh.save_to_buffer() == buf

    path = str(tmp_path / "c.bin")
    n = ctile.save_to_file(file_name=path)
    assert n == os.path.getsize(path) == len(buf)
    assert m.CTile(he).load_from_file(path) == n


def test_only_bytes_are_loaded(he, ctile):
    fresh = m.CTile(he)
    before = fresh.save_to_buffer()
    for bad in (bytearray(ctile.save_to_buffer()), memoryview(ctile.save_to_buffer()), "text"):
        with pytest.raises(TypeError):
            fresh.load_from_buffer(bad)
    assert fresh.save_to_buffer() == before


def test_storage_attachment_errors(ctile, tmp_path):
    with pytest.raises(RuntimeError, match="^This object type doesn't support Storage$"):
        ctile.attach_output_storage(m.FileStorage(str(tmp_path / "s"), True))
    with pytest.raises(RuntimeError, match="^This object is not attached to a Storage object, "
                       "cannot flush. Save the object instead.$"):
        ctile.flush_to_storage()
    with pytest.raises(TypeError):
        ctile.attach_input_storage(None)
    with pytest.raises(RuntimeError, match="Failed to open file "):
        ctile.load_from_file(str(tmp_path / "missing"))


def test_single_object_loaders_refuse_bytes_after_the_object():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    enc = m.Encoder(he)
    tile = enc.encode_encrypt([1.0, 2.0]).save_to_buffer()
    plain = enc.encode([1.0]).save_to_buffer()
    context = he.save_to_buffer()
    for load in (lambda: m.load_ctile(he, tile + b"xyz"),
                 lambda: m.load_ptile(he, plain + b"!"),
                 lambda: m.load_he_context(context + b"\0")):
        with pytest.raises(RuntimeError, match=r"^The buffer holds \d+ bytes after the object"):
            load()
    # A context given such bytes is refused before it is initialised.
    fresh = m.MockupContext()
    with pytest.raises(RuntimeError, match="^The buffer holds 2 bytes after the object"):
        fresh.load_from_buffer(context + b"zz")
    fresh.load_from_buffer(context)
    assert fresh.get_context_id() == he.get_context_id()
