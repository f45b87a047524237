import gc
import os
import sys

import pytest

import _pynorvanta_cppwrappers as m


class DictHandler:
    """Keeps buffers in a dict and records every call."""

    def __init__(self):
        self.buffers = {}
        self.calls = []

    def get_buffer_for_read(self, name):
        self.calls.append(("read", name))
        return self.buffers[name]

    def on_buffer_write_open(self, name):
        self.calls.append(("open", name))

    def on_buffer_write_close(self, name, data):
        self.calls.append(("close", name))
        self.buffers[name] = data


def test_file_storage_create_flag(tmp_path):
    root = tmp_path / "store"
    with pytest.raises(ValueError, match="Cannot open FileStorage with path " + str(root) +
                       ": path doesn't exist. Create it or turn on the 'create' flag."):
        m.FileStorage(str(root))
    m.FileStorage(str(root), 2)            # any non-zero integer means create
    assert root.is_dir()
    (root / "old").write_bytes(b"x")
    m.FileStorage(root_path=str(root), create=True)
    assert os.listdir(root) == []
    m.FileStorage(str(root))               # exists now


def test_python_backed_storage_checks_the_handler_in_order():
    class TwoMethods:
        def get_buffer_for_read(self, name):
            return b""

        def on_buffer_write_open(self, name):
            pass

    with pytest.raises(AttributeError, match="on_buffer_write_close"):
        m.PythonBackedStorage(TwoMethods())

    class NotCallable(DictHandler):
        on_buffer_write_open = 3
        on_buffer_write_close = 4

    with pytest.raises(ValueError, match="^Handler object doesn't have method on_buffer_write_open$"):
        m.PythonBackedStorage(NotCallable())
    with pytest.raises(TypeError):
        m.PythonBackedStorage(handler=DictHandler())


def test_storage_has_no_constructor_and_positional_members():
    with pytest.raises(TypeError):
        m.Storage()
    s = m.PythonBackedStorage(DictHandler())
    with pytest.raises(TypeError):
        s.save(sav=None, name="x")
    with pytest.raises(TypeError):
        s.load(None, "x")


def values(enc, c, n):
    return [round(v, 6) for v in enc.decrypt_decode_double(c)[:n]]


@pytest.fixture
def ctile(enc):
    return enc.encode_encrypt([1.5, -2.0, 3.25])


def test_round_trip_through_a_directory_and_a_python_dict(he, enc, ctile, tmp_path):
    saved = ctile.save_to_buffer()
    fs = m.FileStorage(str(tmp_path / "store"), True)
    fs.save(ctile, "tile")
    assert (tmp_path / "store" / "tile").read_bytes() == saved

    handler = DictHandler()
    ps = m.PythonBackedStorage(handler)
    ps.save(ctile, "tile")
    assert handler.buffers == {"tile": saved}
    assert handler.calls == [("open", "tile"), ("close", "tile")]

    for storage in (fs, ps):
        back = storage.load(he, "tile")
        assert type(back) is m.CTile
        assert back.save_to_buffer() == saved
        assert values(enc, back, 3) == [1.5, -2.0, 3.25]
    assert handler.calls[2:] == [("read", "tile")]


def test_loaded_object_keeps_its_context_alive(tmp_path):
    def stored():
        he = m.MockupContext()
        he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
        handler = DictHandler()
        s = m.PythonBackedStorage(handler)
        s.save(m.Encoder(he).encode_encrypt([4.0]), "t")
        return s.load(he, "t")

    c = stored()
    gc.collect()
    he = c.get_he_context()
    assert m.Encoder(he).decrypt_decode_double(c)[0] == 4.0


def test_file_storage_buffer_errors(ctile, he, tmp_path):
    root = str(tmp_path / "s")
    fs = m.FileStorage(root, True)
    with pytest.raises(ValueError, match="^Illegal buffer name: a/b: FileStorage"):
        fs.save(ctile, "a/b")
    fs.save(ctile, "t")
    with pytest.raises(ValueError, match="trying to write to file t but file already exists."):
        fs.save(ctile, "t")
    with pytest.raises(RuntimeError, match="failed to open file u for reading."):
        fs.load(he, "u")


def test_handler_must_return_bytes(he):
    class Handler(DictHandler):
        def get_buffer_for_read(self, name):
            return self.value

    h = Handler()
    s = m.PythonBackedStorage(h)
    for value, type_name in (("text", "str"), (bytearray(b"x"), "bytearray"), (None, "NoneType")):
        h.value = value
        with pytest.raises(TypeError, match=f"^Object of type '{type_name}' is not an instance of 'bytes'$"):
            s.load(he, "x")


class Boom(Exception):
    pass


@pytest.mark.parametrize("failing", ["on_buffer_write_open", "on_buffer_write_close"])
def test_a_raising_write_callback_surfaces_from_save(ctile, he, failing):
    handler = DictHandler()

    def boom(*args):
        raise Boom(failing)

    setattr(handler, failing, boom)
    s = m.PythonBackedStorage(handler)
    with pytest.raises(Boom, match=failing):
        s.save(ctile, "t")
    # The interpreter and the storage go on.
    handler2 = DictHandler()
    m.PythonBackedStorage(handler2).save(ctile, "t")
    assert handler2.buffers["t"] == ctile.save_to_buffer()


def test_a_raising_read_callback_surfaces_from_load(he):
    class Handler(DictHandler):
        def get_buffer_for_read(self, name):
            raise KeyError(name)

    with pytest.raises(KeyError, match="missing"):
        m.PythonBackedStorage(Handler()).load(he, "missing")


def test_storage_is_kept_alive_by_the_handler_methods_only():
    handler = DictHandler()
    s = m.PythonBackedStorage(handler)
    import weakref
    ref = weakref.ref(handler)
    del handler
    gc.collect()
    assert ref() is not None       # the bound methods keep the handler
    del s
    gc.collect()
    assert ref() is None
