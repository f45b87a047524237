"""PlainModel from Python: creation from buffers and files, the conversions of inputs
and outputs, and the library's refusals passed through."""
import re
import sys

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

# A decision tree of one leaf over two features: every sample scores 4 / (1 + 4).
TREE = (b'{"n_features_": 2, "tree_": {"node_count": 1, "max_depth": 0, '
        b'"nodes": [[-1, -1, -2, -2.0, 0.5, 3]], "values": [[[1.0, 4.0]]]}}')


@pytest.fixture
def tree():
    return m.PlainModel.create(m.PlainModelHyperParams(), [TREE], ["t.json"])


@pytest.mark.parametrize("args", [(), (m.PlainModelHyperParams(), [TREE], ["t.json"], 1)])
def test_create_takes_one_two_or_three_arguments(args):
    with pytest.raises(TypeError):
        m.PlainModel.create(*args)


def test_create_reaches_the_library_with_each_overload(tmp_path):
    hp = m.PlainModelHyperParams()
    with pytest.raises(RuntimeError, match="^The provided parameters are not a valid "
                                           "representation of any supported model type."):
        m.PlainModel.create(hp)
    f = tmp_path / "t.json"
    f.write_bytes(TREE)
    model = m.PlainModel.create(hp, [str(f)])
    assert type(model) is m.PlainModel  # the tree family has no class of its own
    assert type(m.PlainModel.create(hp, [TREE], ["t.json"])) is m.PlainModel


def test_predict_converts_inputs_and_outputs(tree):
    x = np.arange(6).reshape(3, 2)  # integers, converted to float64
    (out,) = tree.predict([x])
    assert out.dtype == np.float64 and out.shape[0] == 3
    assert np.allclose(out[:, 0], 0.8)
    (shape,) = tree.get_inputs_plain_tensor_metadata()
    assert shape.get_shape()[-1] == 2


def test_init_refusals(tree):
    hp = m.PlainModelHyperParams()
    with pytest.raises(RuntimeError, match=r"2 streams and 1 files"):
        tree.init(hp, [TREE, TREE], ["t.json"])
    for buffers in ([TREE, "text"], [bytearray(TREE)], TREE):
        with pytest.raises(TypeError):
            tree.init(hp, buffers, ["t.json"])
    with pytest.raises(RuntimeError, match="has already been initialized"):
        tree.init(hp, [TREE], ["t.json"])
    (out,) = tree.predict([np.zeros((1, 2))])  # every refusal left the model as it was
    assert np.allclose(out, 0.8)


def test_queries_and_copies(tree, he):
    assert tree.is_fit_mode() is False and tree.is_verbose() is False
    hp = tree.get_hyper_params()
    hp.verbose = True
    assert tree.is_verbose() is False
    tree.set_verbose(True)
    assert tree.is_verbose() is True
    tree.validate_init()
    with pytest.raises(RuntimeError, match=r"^PlainModel::compareWeights - not implemented "
                       r"\(PlainModel\.compare_weights in Python\)$"):
        tree.compare_weights(tree, False, 1e-3)
    refs = sys.getrefcount(he)
    empty = tree.get_empty_he_model(he)
    assert isinstance(empty, m.HeModel) and sys.getrefcount(he) == refs + 1


# One dense layer named as in the weight files that crash the HDF5 library 1.10.
DENSE_8 = (b'{"class_name": "Sequential", "config": {"name": "n", "layers": ['
           b'{"class_name": "InputLayer", "config": {"name": "input", "batch_input_shape": [null, 8]}},'
           b'{"class_name": "Dense", "config": {"name": "dense", "units": 8, "use_bias": true, '
           b'"activation": "linear"}}]}}')


def test_weights_that_crash_the_hdf5_library_are_a_runtime_error(tmp_path):
    import pathlib
    findings = pathlib.Path(__file__).parents[1] / "fuzz" / "findings" / "h5"
    files = sorted(findings.glob("*.h5"))
    assert files
    arch = tmp_path / "dense.json"
    arch.write_bytes(DENSE_8)
    for weights in files:
        with pytest.raises(RuntimeError, match=f"reader process of file {re.escape(str(weights))} ended by signal"):
            m.NeuralNetPlain().init_from_files(m.PlainModelHyperParams(), [str(weights), str(arch)])
        with pytest.raises(RuntimeError, match="reader process of an input stream .* ended by signal") as info:
            m.NeuralNetPlain().init(m.PlainModelHyperParams(), [weights.read_bytes(), DENSE_8],
                                    ["w.h5", "a.json"])
        assert str(info.value).count("(loaded from temporary file") == 1, str(info.value)


# A stand-in for the HDF5 reader program (wire version 3) that opens nothing and answers
# every look-up with yes, every listing with no group and every read with the shape asked
# for (an extent of any as 1), its values in a memory file made as FORM says.
FAKE_READER = r'''#!{python}
import math, os, socket, struct, sys
FORM = {form!r}
s = socket.socket(fileno=1)
s.sendall(b"\0" + struct.pack("<I", 3))
while True:
    head = s.recv(5, socket.MSG_WAITALL)
    if len(head) < 5:
        break
    s.recv(struct.unpack("<I", head[1:])[0], socket.MSG_WAITALL)
    if head[:1] == b"E":
        s.sendall(b"\0")
        continue
    if head[:1] == b"L":
        s.sendall(b"\1")
        continue
    rank = struct.unpack("<I", s.recv(4, socket.MSG_WAITALL))[0]
    dims = [max(e, 1) for e in struct.unpack("<%dq" % rank, s.recv(8 * rank, socket.MSG_WAITALL))] \
        if rank != 0xFFFFFFFF else [4]
    count = math.prod(dims)
    fd = os.memfd_create("v", os.MFD_ALLOW_SEALING)
    os.write(fd, b"\0" * (8 * count if FORM != "short" else 8 * (count - 1)))
    if FORM != "unsealed":
        import fcntl
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE)
    s.sendall(b"\0" + struct.pack("<I", len(dims)) + struct.pack("<%dQ" % len(dims), *dims))
    socket.send_fds(s, [b"x"], [fd] if FORM != "none" else [])
'''


@pytest.mark.parametrize("form, error", [
    ("unsealed", "a memory file that is not sealed"),
    ("short", "a memory file of another size than 8 values"),
    ("none", "no memory file"),
])
def test_a_reader_answer_out_of_its_form_is_refused(tmp_path, monkeypatch, form, error):
    fake = tmp_path / "reader"
    fake.write_text(FAKE_READER.format(python=sys.executable, form=form))
    fake.chmod(0o700)
    monkeypatch.setenv("NORVANTA_H5_READER", str(fake))
    (tmp_path / "w.h5").write_bytes(b"")
    (tmp_path / "dense.json").write_bytes(DENSE_8)
    with pytest.raises(RuntimeError, match=re.escape(f"sent a malformed answer ({error})")):
        m.NeuralNetPlain().init_from_files(m.PlainModelHyperParams(),
                                           [str(tmp_path / "w.h5"), str(tmp_path / "dense.json")])


# Stands in for the HDF5 reader: says it started, then waits for a sign that another
# Python thread saw that while the caller waits for it; exits 7 when the sign came, 9
# after 10 s without it.
WAITING_READER = """#!/bin/sh
touch '{started}'
for i in $(seq 200); do
  [ -e '{sign}' ] && exit 7
  sleep 0.05
done
exit 9
"""


def test_other_threads_run_while_a_reader_is_waited_for(tmp_path, monkeypatch):
    import threading
    import time
    started, sign = tmp_path / "started", tmp_path / "sign"
    fake = tmp_path / "reader"
    fake.write_text(WAITING_READER.format(started=started, sign=sign))
    fake.chmod(0o700)
    monkeypatch.setenv("NORVANTA_H5_READER", str(fake))
    (tmp_path / "w.h5").write_bytes(b"")
    (tmp_path / "dense.json").write_bytes(DENSE_8)

    def answer_the_reader():
        while not started.exists():
            time.sleep(0.01)
        sign.touch()

    loads = [
        lambda: m.NeuralNetPlain().init_from_files(m.PlainModelHyperParams(),
                                                   [str(tmp_path / "w.h5"), str(tmp_path / "dense.json")]),
        lambda: m.NeuralNetPlain().init(m.PlainModelHyperParams(), [b"", DENSE_8], ["w.h5", "a.json"]),
        lambda: m.PlainModel.create(m.PlainModelHyperParams(), [str(tmp_path / "w.h5"), str(tmp_path / "dense.json")]),
    ]
    for load in loads:
        started.unlink(missing_ok=True)
        sign.unlink(missing_ok=True)
        helper = threading.Thread(target=answer_the_reader, daemon=True)
        helper.start()
        with pytest.raises(RuntimeError, match="exited with status 7"):
            load()
        helper.join(timeout=30)


def _logistic_regression(trainable):
    hp = m.PlainModelHyperParams()
    hp.number_of_features = 2
    hp.trainable = trainable
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    return plain


FIT_MODE = ("LogisticRegressionPlain cannot perform predict-related operations as it is in fit "
            "mode. To create a model in predict mode, set the \"trainable\" flag to \"false\" in "
            "the PlainModelHyperParams object.")


def test_a_model_in_fit_mode_refuses_predict_and_predicts_once_turned():
    """An untrained model in fit mode would answer 0.5 for every row, and its count of
    inputs (samples and labels) would invite the labels: it refuses predict by its mode;
    set_predict_mode after fit turns it to predict mode, which predicts the trained
    weights."""
    x = np.array([[1.0, -1.0], [0.5, 2.0], [-1.0, 0.0], [2.0, 1.0]])
    y = np.array([1.0, 0.0, 0.0, 1.0])
    plain = _logistic_regression(True)
    for inputs in ([x, y], [x]):
        with pytest.raises(RuntimeError) as refused:
            plain.predict(inputs)
        assert str(refused.value) == FIT_MODE
    plain.fit([x, y])
    plain.set_predict_mode()
    assert not plain.is_fit_mode()
    w, b = plain.get_weights().reshape(-1), float(np.asarray(plain.get_bias()).reshape(-1)[0])
    assert np.abs(w).max() > 0
    got = plain.predict([x])[0].reshape(-1)
    np.testing.assert_allclose(got, 1 / (1 + np.exp(-(x @ w + b))), atol=1e-2)
    # In predict mode the count speaks of the samples alone.
    with pytest.raises(RuntimeError, match=r"^LogisticRegressionPlain\.predict takes one array, "
                                           r"the samples: 2 given; pass \[x\] "):
        plain.predict([x, y])
