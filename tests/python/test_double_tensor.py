import numpy as np
import pytest

import _pynorvanta_cppwrappers as m


@pytest.mark.parametrize("src", [
    np.array([[1, 2], [3, 4]]),
    [[1, 2], [3, 4]],
    np.array([[1, 3], [2, 4]], dtype=np.float32).T,
    np.asfortranarray(np.array([[1.0, 2.0], [3.0, 4.0]])),
    np.arange(8.0).reshape(2, 4)[:, 1::2] * 0 + np.array([[1.0, 2.0], [3.0, 4.0]]),
    np.arange(1.0, 9.0).reshape(2, 4)[:, ::2] - np.array([[0.0, 1.0], [2.0, 3.0]]),
])
def test_round_trip_in_row_major_order(src):
    out = m.DoubleTensor(src).to_numpy()
    assert out.dtype == np.float64 and out.shape == (2, 2)
    assert out.tolist() == [[1.0, 2.0], [3.0, 4.0]]


def test_copies_in_both_directions():
    src = np.array([1.0, 2.0, 3.0])
    t = m.DoubleTensor(src)
    src[0] = 9.0
    out = t.to_numpy()
    out[1] = 9.0
    assert t.to_numpy().tolist() == [1.0, 2.0, 3.0]
    t.add_scalar(2)
    assert t.to_numpy().tolist() == [3.0, 4.0, 5.0]


def test_zero_dimensional_array():
    assert m.DoubleTensor(np.array(2.5)).to_numpy().reshape(-1).tolist() == [2.5]


def test_assert_equals(capfd):
    a = m.DoubleTensor(np.array([1.0, 2.0, 3.0]))
    assert a.assert_equals(m.DoubleTensor(np.array([1.0, 2.0, 3.0])), "t") == 0.0
    b = m.DoubleTensor(np.array([1.0, 2.001, 3.0]))
    with pytest.raises(RuntimeError, match="Assert Equals Failed"):
        a.assert_equals(b, "title")
    assert "Error in checking diff:" in capfd.readouterr().out
    assert a.assert_equals(b, "t", eps=-1) == pytest.approx(1e-6 / 3)
    big = m.DoubleTensor(np.array([1000.0, 0.0]))
    assert big.assert_equals(m.DoubleTensor(np.array([1000.001, 1e-6])), "t", relative=True) >= 0
    with pytest.raises(RuntimeError):
        big.assert_equals(m.DoubleTensor(np.array([1000.001, 1e-4])), "t", relative=True)
    with pytest.raises(RuntimeError):
        big.assert_equals(m.DoubleTensor(np.array([1000.001, 0.0])), "t")


@pytest.mark.parametrize("call", [
    lambda: m.DoubleTensor("abc"),
    lambda: m.DoubleTensor(np.array([1.0])).assert_equals([1.0], "t"),
    lambda: m.DoubleTensor(np.array([1.0])).assert_equals(m.DoubleTensor(np.array([1.0])), 5),
])
def test_wrong_arguments(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("shape", [(65, 129), (1, 200), (200, 1)])
def test_a_matrix_round_trips_element_by_element(shape):
    src = np.arange(np.prod(shape), dtype=np.float64).reshape(shape)
    t = m.DoubleTensor(src)
    out = t.to_numpy()
    assert out.shape == shape and np.array_equal(out, src)
