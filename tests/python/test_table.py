"""The encrypted table from Python: queries decrypt to the column's statistics, with
results in one slot or spread over all slots; filters by encrypted comparisons; and
every refusal with its message, before anything changes."""
import math
import warnings

import pytest

import _pynorvanta_cppwrappers as m

EQ = m.ComparisonType.IS_EQUAL
GT = m.ComparisonType.IS_GREATER

# a = 1, 2, 3 and b = 3, 5, 5: where b == 5, a is 2 and 3.
CSV = "a:NUM,b:HYBRID_BITWISE;8\n1,3\n2,5\n3,5\n"


@pytest.fixture
def he():
    """A simulator context deep enough for the comparisons of 8-bit values."""
    ctx = m.MockupContext()
    ctx.init(m.HeConfigRequirement.insecure(8, 10, 30, 10))
    return ctx


@pytest.fixture
def csv(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text(CSV)
    return str(path)


@pytest.mark.parametrize("one_slot_res", [False, True])
def test_queries_give_the_statistics_of_the_column(he, csv, one_slot_res):
    t = m.Table(he, csv, one_slot_res)
    assert t.post_process_sum_query(t.sum_query("a")) == pytest.approx(6, abs=1e-3)
    assert t.post_process_sum_squares_query(t.sum_squares_query("a")) == pytest.approx(14, abs=1e-3)
    whole = t.average_query("a")
    assert whole[1] == t.get_num_of_rows() == 3
    assert t.post_process_average_query(whole) == pytest.approx(2, abs=1e-3)
    std = t.standard_deviation_query("a")
    assert isinstance(std[0], m.FieldVector) and std[1] == 3
    assert t.post_process_std_dev_query(std) == pytest.approx(math.sqrt(14 / 3 - 4), abs=1e-3)

    five = t.create_compare_value(5, "b")
    count = t.post_process_count_query(t.count_query("b", five, EQ))
    assert count == 2 and type(count) is int
    assert t.post_process_sum_query(t.sum_query("a", "b", five, EQ)) == pytest.approx(5, abs=1e-3)
    assert t.post_process_sum_squares_query(
        t.sum_squares_query("a", "b", five, EQ)) == pytest.approx(13, abs=1e-3)
    avg = t.average_query("a", "b", five, EQ)
    assert isinstance(avg, m.FieldVector) and len(avg) == 2
    assert t.post_process_average_query(avg) == pytest.approx(2.5, abs=1e-3)
    dev = t.standard_deviation_query("a", "b", five, EQ)
    assert len(dev) == 3
    assert t.post_process_std_dev_query(dev) == pytest.approx(0.5, abs=1e-3)
    # b > 3 holds for the same rows; a tuple form is taken from any pair.
    assert t.post_process_count_query(
        t.count_query("b", t.create_compare_value(3, "b"), GT)) == 2
    assert t.post_process_average_query([whole[0], 3]) == pytest.approx(2, abs=1e-3)


def test_a_filter_matching_no_row_averages_to_a_non_finite_number(he, csv):
    t = m.Table(he, csv)
    avg = t.average_query("a", "b", t.create_compare_value(7, "b"), EQ)
    assert not math.isfinite(t.post_process_average_query(avg))


def test_indicators_step_by_step_give_the_filtered_sum(he, csv):
    t = m.Table(he, csv)
    ind = t.create_indicators_for_col("b", t.create_compare_value(5, "b"), EQ)
    assert isinstance(ind, list) and all(isinstance(f, m.Field) for f in ind)
    products = t.mult_indicators("a", tuple(ind))
    assert len(products) == 1
    assert t.post_process_sum_query(products[0]) == pytest.approx(5, abs=1e-3)


def test_without_inverse_optimisation_only_equality_filters(he, csv):
    t = m.Table(he, csv, False, False)
    five = t.create_compare_value(5, "b")
    assert t.post_process_count_query(t.count_query("b", five, EQ)) == 2
    with pytest.raises(RuntimeError, match="^Compare is supported only with optimization$"):
        t.sum_query("a", "b", five, GT)
    with pytest.raises(RuntimeError, match="^comparison is supported only with optimization$"):
        t.count_query("b", five, GT)


def test_compare_values_take_the_absolute_value_unless_signed(he, csv):
    t = m.Table(he, csv)

    def saved(*args):
        return t.create_compare_value(*args).save_to_buffer()

    assert saved(-5, 8) == saved(5, 8)
    assert saved(-5, 8, True) != saved(5, 8, True)
    assert saved(5, "b") == saved(5, 8)
    assert saved(-2**31, 32, True) != saved(0, 32, True)


def test_table_basics(he, csv):
    assert m.Table(he).get_num_of_rows() == 0
    t = m.Table(he, csv)
    assert isinstance(t, m.Saveable) and t.get_class_name() == "Table"
    loaded = m.Table(he)
    loaded.load_from_buffer(t.save_to_buffer())
    assert loaded.get_num_of_rows() == 3
    assert loaded.post_process_count_query(
        loaded.count_query("b", loaded.create_compare_value(5, "b"), EQ)) == 2
    assert len(t.get_cell_content("b", 0)) == 8
    assert m.ComparisonType.IS_SMALLER_EQUAL.value == 4
    assert m.ComparisonType(1) == GT
    assert not hasattr(m, "IS_EQUAL") and not hasattr(m, "HYBRID_BITWISE")


def test_a_windows_file_reads_like_a_plain_one(he, tmp_path):
    path = tmp_path / "w.csv"
    path.write_bytes(b"\xef\xbb\xbf" + CSV.replace("\n", "\r\n").encode())
    t = m.Table(he, str(path))
    assert t.get_num_of_rows() == 3
    assert t.post_process_sum_query(t.sum_query("a")) == pytest.approx(6, abs=1e-3)
    assert t.post_process_count_query(t.count_query("b", t.create_compare_value(5, "b"), EQ)) == 2


@pytest.mark.parametrize("text, message", [
    ("b:HYBRID_BITWISE;8\n300\n", "^Table: line 2, column b: the value 300 loses bits in 8 bits, "
     r"which hold -128 \.\.\. 255 \(-128 \.\.\. 127 read as signed, 0 \.\.\. 255 as unsigned\)$"),
    ("b:HYBRID_BITWISE;8\n-129\n", "^Table: line 2, column b: the value -129 loses bits"),
    ("b:HYBRID_BITWISE;8\n1\n2.5\n", '^Table: line 3, column b: the cell "2.5" is not a whole '
     "base-10 integer, which a bit-encoded column holds$"),
    ("a:NUM\n1\n4abc\n", '^Table: line 3, column a: the cell "4abc" is not a number: it is not '
     "wholly a decimal number$"),
    ("a:NUM\n1e400\n", '^Table: line 2, column a: the cell "1e400" is not a number: it lies '
     "beyond the range of a double$"),
    ("a:NUM,b\n", '^Table: the header cell "b" \\(column 2\\) has no colon; a header cell is '
     "name:type, the type NUM or HYBRID_BITWISE;<bits>$"),
    ("a:NUM,a:NUM\n", '^Table: the header names the column "a" twice, as columns 1 and 2$'),
    ("b:HYBRID_BITWISE;x\n", '^Table: the bit count "x" of column b is not a whole number$'),
    ("b:TEXT\n", '^Table: column b has the type "TEXT", which is neither NUM nor '
     "HYBRID_BITWISE;<bits>$"),
])
def test_cells_and_headers_that_cannot_be_read_as_written_are_refused(he, tmp_path, text,
                                                                       message):
    path = tmp_path / "r.csv"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        m.Table(he, str(path))


def test_a_column_holding_values_above_its_signed_range_compares_as_unsigned(he, tmp_path, capfd):
    """The digits 0 to 9 in 4 bits take the unsigned reading: 8 and 9 are 8 and 9 to every
    comparison, and reading the table has nothing to warn about."""
    path = tmp_path / "digits.csv"
    path.write_text("d:HYBRID_BITWISE;4,v:NUM\n" + "".join(f"{i},{i}\n" for i in range(10)))
    capfd.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = m.Table(he, str(path))
    assert caught == [] and capfd.readouterr() == ("", "")
    for digit in (0, 7, 9):
        value = t.create_compare_value(digit, "d")
        assert t.post_process_sum_query(t.sum_query("v", "d", value, EQ)) == pytest.approx(
            digit, abs=1e-6)
        assert t.post_process_count_query(t.count_query("d", value, GT)) == 9 - digit


@pytest.mark.parametrize("loaded", [False, True], ids=["read", "loaded"])
def test_order_comparisons_read_a_column_as_its_values_need(he, tmp_path, loaded):
    """10, 200 and 250 in 8 bits: 200 and 250 are above 100, not -56 and -6 below it; the
    same for a table loaded from its saved bytes."""
    path = tmp_path / "u.csv"
    path.write_text("d:HYBRID_BITWISE;8,p:NUM\n10,1\n200,2\n250,4\n")
    t = m.Table(he, str(path))
    if loaded:
        t2 = m.Table(he)
        t2.load_from_buffer(t.save_to_buffer())
        t = t2
    hundred = t.create_compare_value(100, "d")
    assert t.post_process_count_query(t.count_query("d", hundred, GT)) == 2
    assert t.post_process_count_query(t.count_query("d", hundred, m.ComparisonType.IS_SMALLER)) == 1
    assert t.post_process_sum_query(t.sum_query("p", "d", hundred, GT)) == pytest.approx(6, abs=1e-6)
    assert t.post_process_count_query(t.count_query("d", t.create_compare_value(200, "d"), GT)) == 1


def test_a_compare_value_in_the_unsigned_reading_of_a_wide_column_is_taken(he, tmp_path):
    path = tmp_path / "w.csv"
    path.write_text("d:HYBRID_BITWISE;12\n" + "".join(f"{v}\n" for v in (50, 1000, 2600, 4000)))
    t = m.Table(he, str(path))
    value = t.create_compare_value(2500, "d")
    assert t.post_process_count_query(t.count_query("d", value, GT)) == 2
    assert t.post_process_count_query(
        t.count_query("d", value, m.ComparisonType.IS_SMALLER_EQUAL)) == 2


def test_a_negative_compare_value_is_itself_in_the_reading_of_its_column(he, tmp_path):
    """In 3, 5, 5, -5, -5 matches once, not as its magnitude 5 twice; a column of the
    unsigned reading refuses it."""
    path = tmp_path / "s.csv"
    path.write_text("v:HYBRID_BITWISE;8,u:HYBRID_BITWISE;8\n3,3\n5,5\n5,5\n-5,251\n")
    t = m.Table(he, str(path))
    for is_signed in (False, True):
        minus_five = t.create_compare_value(-5, "v", is_signed)
        assert t.post_process_count_query(t.count_query("v", minus_five, EQ)) == 1
        assert t.post_process_count_query(t.count_query("v", minus_five, GT)) == 3
        with pytest.raises(ValueError, match="the compare value -5 lies outside unsigned, 0 ... "
                           "255, the reading of column u"):
            t.create_compare_value(-5, "u", is_signed)


def test_compare_values_beyond_either_reading_are_refused(he, csv):
    t = m.Table(he, csv)
    with pytest.raises(ValueError, match="the compare value 256 loses bits in 8 bits"):
        t.create_compare_value(256, "b")
    with pytest.raises(ValueError, match="the compare value -129 loses bits in 8 bits"):
        t.create_compare_value(-129, "b")
    # Values of either reading compare as themselves in a column whose values fit both.
    assert t.post_process_count_query(t.count_query("b", t.create_compare_value(200, "b"), GT)) == 0
    assert t.post_process_count_query(
        t.count_query("b", t.create_compare_value(200, "b"), m.ComparisonType.IS_SMALLER)) == 3
    assert t.post_process_count_query(t.count_query("b", t.create_compare_value(127, "b"), GT)) == 0
    assert t.post_process_count_query(
        t.count_query("b", t.create_compare_value(-128, "b", True), GT)) == 3
    # With a bit count and unsigned, a negative value compares as its magnitude.
    assert t.post_process_count_query(t.count_query("b", t.create_compare_value(-5, 8), EQ)) == 2


def test_a_bit_encoded_column_is_compared_not_summed(tmp_path):
    """Its first tile holds the lowest bit only, so a sum over it would be wrong without a
    word (253 for 500 ages summing to 26,975); each summing query is refused by name."""
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(512, 10, 30, 10))
    ages = [18 + (i * 37) % 72 for i in range(500)]
    path = tmp_path / "ages.csv"
    path.write_text("age:HYBRID_BITWISE;8,price:NUM\n" +
                    "".join(f"{a},{i % 7}\n" for i, a in enumerate(ages)))
    t = m.Table(he, str(path))
    v = t.create_compare_value(40, "age")
    for query in (lambda: t.sum_query("age"), lambda: t.sum_squares_query("age"),
                  lambda: t.average_query("age"), lambda: t.standard_deviation_query("age"),
                  lambda: t.sum_query("age", "age", v, EQ),
                  lambda: t.average_query("age", "age", v, GT),
                  lambda: t.standard_deviation_query("age", "age", v, EQ)):
        with pytest.raises(ValueError, match=r"column age is bit-encoded \(HYBRID_BITWISE;8\).*"
                           "need a NUM column"):
            query()
    # The NUM column beside it sums as numpy would.
    expected = sum(i % 7 for i, a in enumerate(ages) if a == 40)
    assert t.post_process_sum_query(t.sum_query("price", "age", v, EQ)) == pytest.approx(
        expected, abs=1e-3)


def test_a_compare_value_outside_the_reading_of_its_column_matches_nothing(he, tmp_path):
    """-5's 8 bits are those of 251: in a column that holds -5 (a signed one), 251 is refused
    rather than counted as -5."""
    path = tmp_path / "signed.csv"
    path.write_text("v:HYBRID_BITWISE;8\n3\n5\n-5\n")
    t = m.Table(he, str(path))
    with pytest.raises(ValueError, match="the compare value 251 lies outside signed, -128 ... "
                       "127, the reading of column v"):
        t.create_compare_value(251, "v")
    with pytest.raises(ValueError, match="the compare value 251 lies outside signed"):
        t.count_query("v", t.create_compare_value(251, 8), EQ)
    assert t.post_process_count_query(t.count_query("v", t.create_compare_value(-5, "v", True),
                                                    EQ)) == 1


def _refusals(he, csv, tmp_path):
    """(call, exception, message pattern): each refused before any work."""
    t = m.Table(he, csv)
    one_slot = m.Table(he, csv, True)
    header_only = tmp_path / "h.csv"
    header_only.write_text("a:NUM\n")
    empty = m.Table(he, str(header_only))
    five = t.create_compare_value(5, "b")
    ind = t.create_indicators_for_col("b", five, EQ)
    f = t.sum_query("a")
    return [
        (lambda: m.Table(he, str(tmp_path / "missing.csv")), RuntimeError,
         "^Failed to open file .*missing.csv"),
        (lambda: t.sum_query("x"), ValueError, "x"),
        (lambda: t.sum_squares_query("x"), ValueError, "x"),
        (lambda: t.average_query("x"), ValueError, "x"),
        (lambda: t.standard_deviation_query("x"), ValueError, "x"),
        (lambda: t.sum_query("x", "b", five, EQ), ValueError, "x"),
        (lambda: t.sum_squares_query("x", "b", five, EQ), ValueError, "x"),
        (lambda: t.count_query("x", five, EQ), ValueError,
         r"^Table\.count_query: the table has no column x$"),
        (lambda: t.create_indicators_for_col("x", five, EQ), ValueError,
         r"^Table\.create_indicators_for_col: the table has no column x$"),
        (lambda: t.count_query("a", five, EQ), ValueError,
         r"^Table\.count_query: column a is a NUM column, which has no bits to compare"),
        (lambda: t.average_query("x"), ValueError, r"^Table\.average_query: the table has no "),
        (lambda: t.mult_indicators("x", ind), ValueError, "x"),
        (lambda: t.mult_indicators("a", []), ValueError,
         r"^Table\.mult_indicators: 0 indicators were given for the 1 batches of the table$"),
        (lambda: t.mult_indicators("a", [1]), TypeError, "Field"),
        (lambda: empty.sum_query("a"), RuntimeError, "no batch"),
        (lambda: one_slot.sum_query("b"), ValueError,
         r"^Table\.sum_query: column b is bit-encoded \(HYBRID_BITWISE;8\), which serves "
         "comparisons only; sums, averages and deviations need a NUM column$"),
        (lambda: t.create_compare_value(5, "a"), ValueError,
         r"^Table\.create_compare_value: column a is a NUM column, which has no bit count; a "
         r"compare value needs a bit-encoded \(HYBRID_BITWISE\) column or a bit count$"),
        (lambda: t.create_compare_value(5, "x"), ValueError,
         r"^Table\.create_compare_value: the table has no column x$"),
        (lambda: t.create_compare_value(2**31 - 1, 30), ValueError, "2147483647 loses bits"),
        (lambda: t.get_cell_content("a", -1), IndexError, None),
        (lambda: t.get_cell_content("x", 0), RuntimeError, "^no column with name x$"),
        (lambda: t.post_process_average_query(m.FieldVector([f])), ValueError, "holds 1 "),
        (lambda: t.post_process_std_dev_query(m.FieldVector([f, f])), ValueError, "holds 2 "),
        (lambda: t.post_process_std_dev_query((m.FieldVector([f]), 3)), ValueError, "holds 1 "),
        (lambda: t.count_query("b", five, 0), TypeError, None),
        (lambda: t.post_process_sum_query(m.FieldVector([f])), TypeError, None),
        (lambda: t.post_process_average_query((f, 3, 3)), TypeError, None),
        (lambda: t.post_process_average_query([f, f]), TypeError, None),
    ]


def test_refusals_name_what_is_wrong(he, csv, tmp_path):
    for call, exc, pattern in _refusals(he, csv, tmp_path):
        with pytest.raises(exc, match=pattern):
            call()


def test_a_refused_query_changes_no_operand(he, csv):
    t = m.Table(he, csv)
    five = t.create_compare_value(5, "b")
    saved = five.save_to_buffer()
    with pytest.raises(ValueError):
        t.sum_query("x", "b", five, EQ)
    with pytest.raises(RuntimeError):
        m.Table(he, csv, False, False).sum_query("a", "b", five, GT)
    assert five.save_to_buffer() == saved
    assert t.post_process_count_query(t.count_query("b", five, EQ)) == 2


def test_operands_of_another_context_are_refused(he, csv):
    other = m.MockupContext()
    other.init(m.HeConfigRequirement.insecure(8, 10, 30, 10))
    t = m.Table(he, csv)
    foreign = m.Table(other, csv)
    with pytest.raises(ValueError):
        t.count_query("b", foreign.create_compare_value(5, "b"), EQ)
    with pytest.raises(ValueError):
        t.post_process_sum_query(foreign.sum_query("a"))


@pytest.mark.skipif(not hasattr(m, "LattigoContext"), reason="built without lattigo")
def test_filtered_queries_on_real_encryption(csv):
    he = m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement.insecure(4096, 7, 40, 10))
    t = m.Table(he, csv, True)  # results summed into one slot by rotations
    five = t.create_compare_value(5, "b")
    assert t.post_process_count_query(t.count_query("b", five, EQ)) == 2
    dev = t.standard_deviation_query("a", "b", five, EQ)
    assert t.post_process_std_dev_query(dev) == pytest.approx(0.5, abs=1e-3)
