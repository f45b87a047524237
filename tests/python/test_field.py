"""Fields of encrypted tables and their list class: saved forms in bytes and files,
and the list behaving as a Python list whose element views go stale when it changes."""
import pytest

import _pynorvanta_cppwrappers as m


@pytest.fixture
def he():
    ctx = m.MockupContext()
    ctx.init(m.HeConfigRequirement.insecure(8, 10, 30, 10))
    return ctx


@pytest.fixture
def table(he, tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("a:NUM,b:HYBRID_BITWISE;8\n1,3\n2,5\n3,5\n")
    return m.Table(he, str(path))


def test_field_types():
    assert m.FieldType(2) == m.FieldType.INDICATORS
    assert int(m.FieldType.MASK) == 3
    assert m.FieldType.NUM.name == "NUM"
    assert m.FieldType.HYBRID_BITWISE.value == 0


def test_a_new_field_saves_to_thirteen_bytes(he):
    # No tiles (a count of 0), the type NUM, and the flag of no mask.
    assert m.Field(he).save_to_buffer() == (0).to_bytes(8, "little") + b"\x01\0\0\0\x01"


def test_a_round_trip_keeps_tiles_type_and_mask(he, table, tmp_path):
    bitwise = table.create_compare_value(5, "b")                  # 8 tiles, no mask
    with_mask = table.mult_indicators(
        "a", table.create_indicators_for_col("b", bitwise, m.ComparisonType.IS_EQUAL))[0]
    for f in (bitwise, with_mask):
        saved = f.save_to_buffer()
        copy = m.Field(he)
        copy.load_from_buffer(saved)
        assert copy.save_to_buffer() == saved
        name = str(tmp_path / "f.bin")
        assert f.save_to_file(name) == len(saved)
        from_file = m.Field(he)
        assert from_file.load_from_file(name) == len(saved)
        assert from_file.save_to_buffer() == saved


def test_a_refused_buffer_leaves_the_field_as_it_was(he, table):
    saved = table.create_compare_value(5, "b").save_to_buffer()
    f = m.Field(he)
    with pytest.raises(TypeError):
        f.load_from_buffer(bytearray(saved))
    with pytest.raises(RuntimeError, match="3 bytes"):
        f.load_from_buffer(saved + b"xyz")
    with pytest.raises(RuntimeError):
        f.load_from_buffer(saved[:-1])
    assert len(f.save_to_buffer()) == 13
    f.load_from_buffer(bytes(saved))
    assert f.save_to_buffer() == saved


def _fields(he, n):
    """n distinct fields: field k holds k tiles."""
    return [m.Field(he)] + [m.Table(he).create_compare_value(0, k) for k in range(1, n)]


def tiles(v):
    """What tells the fields of a list apart: their saved lengths."""
    return [len(f.save_to_buffer()) for f in v]


def test_field_vector_behaves_as_a_list(he):
    f0, f1, f2, f3, f4 = _fields(he, 5)
    v = m.FieldVector()
    assert len(v) == 0 and not v
    two = m.FieldVector([f0, f1])
    assert two[-1].save_to_buffer() == f1.save_to_buffer()
    with pytest.raises(IndexError):
        two[2]
    two.insert(2, f2)
    assert tiles(two) == tiles([f0, f1, f2])
    with pytest.raises(IndexError):
        two.insert(len(two) + 1, f3)

    head = two[0:2]
    head.append(f4)
    assert tiles(two) == tiles([f0, f1, f2]) and tiles(head) == tiles([f0, f1, f4])
    with pytest.raises(RuntimeError,
                       match="^Left and right hand size of slice assignment have different sizes!$"):
        two[0:2] = m.FieldVector([f0, f1, f2])
    assert tiles(two) == tiles([f0, f1, f2])
    with pytest.raises(TypeError):
        two.extend([f3, 7])
    assert len(two) == 3
    with pytest.raises(TypeError):
        m.FieldVector([f3, 7])

    five = m.FieldVector([f0, f1, f2, f3, f4])
    del five[::2]
    assert tiles(five) == tiles([f1, f3])
    five[0] = f4
    five[1:2] = m.FieldVector([f2])
    assert tiles(five) == tiles([f4, f2])
    assert tiles([five.pop(0), five.pop()]) == tiles([f4, f2])
    with pytest.raises(IndexError):
        five.pop()


def test_a_view_of_an_element_goes_stale_when_the_list_changes(he, table):
    f0, f1 = _fields(he, 2)
    v = m.FieldVector([f0, f1])
    view = v[1]
    v[0] = f1  # the elements move: a field cannot be assigned in place
    with pytest.raises(RuntimeError, match="item assignment"):
        view.save_to_buffer()
    view = v[0]
    v.insert(0, f0)
    with pytest.raises(RuntimeError, match="insert"):
        table.post_process_sum_query(view)
    assert tiles(v) == tiles([f0, f1, f1])


def test_a_list_of_fields_is_not_a_field_vector(table):
    f = table.sum_query("a")
    with pytest.raises(TypeError):
        table.post_process_std_dev_query([f, f, table.sum_query("a")])
