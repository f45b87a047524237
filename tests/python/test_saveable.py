import os

import numpy as np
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


def test_a_load_refusing_bytes_after_the_object_leaves_the_target_as_it_was(tmp_path):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    enc = m.Encoder(he)
    tile = enc.encode_encrypt([1.0, 2.0])
    before = tile.save_to_buffer()
    other = enc.encode_encrypt([5.0]).save_to_buffer()
    shape = m.TTShape([2, 4])
    shape_before = shape.save_to_buffer()
    path = tmp_path / "long.bin"
    path.write_bytes(other + b"zz")
    for target, was, load in ((tile, before, lambda: tile.load_from_buffer(other + b"zz")),
                              (tile, before, lambda: tile.load_from_file(str(path))),
                              (shape, shape_before,
                               lambda: shape.load_from_buffer(m.TTShape([8]).save_to_buffer() + b"\0"))):
        with pytest.raises(RuntimeError, match=r"holds \d+ bytes after the object"):
            load()
        assert target.save_to_buffer() == was


NUL_FILE = "out.bin\0.txt"


def test_every_path_argument_refuses_a_nul(he, enc, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "a").write_bytes(b"a")
    tile = enc.encode_encrypt([1.0])
    calls = {
        "CTile.save_to_file": lambda: tile.save_to_file(NUL_FILE),
        "CTile.load_from_file": lambda: m.CTile(he).load_from_file(NUL_FILE),
        "HeContext.save_to_file": lambda: he.save_to_file(NUL_FILE),
        "HeContext.load_from_file": lambda: m.MockupContext().load_from_file(NUL_FILE),
        "save_secret_key_to_file": lambda: he.save_secret_key_to_file(NUL_FILE),
        "load_secret_key_from_file": lambda: he.load_secret_key_from_file(NUL_FILE),
        "load_he_context_from_file": lambda: m.load_he_context_from_file(NUL_FILE),
        "load_ctile_from_file": lambda: m.load_ctile_from_file(he, NUL_FILE),
        "load_ptile_from_file": lambda: m.load_ptile_from_file(he, NUL_FILE),
        "load_encrypted_data_from_file": lambda: m.load_encrypted_data_from_file(he, NUL_FILE),
        "load_ctiletensor_from_file": lambda: m.load_ctiletensor_from_file(he, NUL_FILE),
        "PublicFunctions.save": lambda: he.get_public_functions().save(NUL_FILE),
        "PublicFunctions.load": lambda: he.get_public_functions().load(NUL_FILE),
        "FileStorage create": lambda: m.FileStorage("data\0x", True),
        "FileStorage open": lambda: m.FileStorage("data\0x"),
    }
    for name, call in calls.items():
        with pytest.raises(ValueError, match="holds a NUL character at position"):
            call()
    assert sorted(os.listdir(tmp_path)) == ["data"]
    assert os.listdir(tmp_path / "data") == ["a"]


def test_file_loaders_refuse_bytes_after_the_object(he, enc, tmp_path):
    tile = enc.encode_encrypt([1.0, 2.0])
    tensor = m.TTEncoder(he).encode_encrypt(m.TTShape([2, 4]), np.ones((2, 2)))
    cases = {
        "load_ctile_from_file": (tile.save_to_file, lambda p: m.load_ctile_from_file(he, p)),
        "load_ptile_from_file": (enc.encode([1.0]).save_to_file,
                                 lambda p: m.load_ptile_from_file(he, p)),
        "CTile.load_from_file": (tile.save_to_file, lambda p: m.CTile(he).load_from_file(p)),
        "load_he_context_from_file": (he.save_to_file, m.load_he_context_from_file),
        "HeContext.load_from_file": (he.save_to_file,
                                     lambda p: m.MockupContext().load_from_file(p)),
        "load_ctiletensor_from_file": (tensor.save_to_file,
                                       lambda p: m.load_ctiletensor_from_file(he, p)),
    }
    for name, (save, load) in cases.items():
        path = str(tmp_path / (name + ".bin"))
        save(path)
        size = os.path.getsize(path)
        load(path)
        with open(path, "ab") as f:
            f.write(b"xyz")
        # Led by the object where a loader knows what it was to load.
        with pytest.raises(RuntimeError, match=rf"^(Cannot load the [a-z ]+: )?The file holds 3 "
                           rf"bytes after the object loaded from its first {size} bytes \(file "):
            load(path)


def test_out_of_range_indexes_are_named(he):
    batch = m.EncryptedBatch(he)
    batch.add_item(m.TTEncoder(he).encode_encrypt(m.TTShape([2, 4]), np.ones((1, 1))))
    with pytest.raises(IndexError, match="^The batch has no item 2: it holds 1 items$"):
        batch.get_item(2)
    with pytest.raises(IndexError, match="^Dimension -1 does not exist for this shape: "
                       "expected 0 to 1$"):
        m.TTShape([2, 4]).is_degenerate_tile_dim(-1)


def test_a_context_cut_inside_its_saved_text_is_refused_in_a_sentence(he):
    saved = he.save_to_buffer()
    # The header before the text holds the context's random id, whose bytes may be "{".
    start = saved.index(b'{"conjugate"')
    cases = [
        (start, "^The saved public functions end after 0 bytes, before their JSON text$"),
        (start + 5, "^The saved public functions end after 5 bytes, before the end of their JSON "
                    "text: " + saved[start:start + 5].decode().replace("{", "\\{")),
    ]
    for cut, message in cases:
        with pytest.raises(RuntimeError, match=message):
            m.load_he_context(saved[:cut])
