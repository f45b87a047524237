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
