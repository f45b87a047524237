"""Two-party private record linkage from Python: the configuration, the rules, the
packages the parties exchange and the managers that run the protocol in its order."""
import gc

import pytest

import _pynorvanta_cppwrappers as m

RT = m.RecordLinkageRuleType
OUT_OF_TURN = " - function called when not expected by the protocol. Expecting "
FOREIGN_RULE = ("The rule attached to the given RecordLinkagePackage doesn't match the "
                "current rule in this RecordLinkageManager object.")
RULER = "=" * 70


def config(fields=("first", "last", "year"), bands=(4, 2)):
    c = m.RecordLinkageConfig()
    c.set_records_fields(list(fields), fields[0])
    c.set_num_bands_and_size_bands(*bands)
    return c


def equal_rule(c, fields=("last", "year")):
    r = m.RecordLinkageRule(c)
    for f in fields:
        r.set_field(f, m.RL_RULE_EQUAL)
    return r


def carry(package, rule):
    """The package as the other party receives it: saved to bytes, loaded into a package
    made from the same rule."""
    received = m.RecordLinkagePackage(rule)
    received.load_from_buffer(package.save_to_buffer())
    return received


def iterate(a, b, rule):
    """The seven calls of one iteration on both sides; every package crosses as bytes."""
    for x in (a, b):
        x.set_current_rule(rule)
    pa, pb = a.encrypt_fields_for_equal_rule(), b.encrypt_fields_for_equal_rule()
    pa, pb = carry(pa, rule), carry(pb, rule)
    a.apply_secret_key_to_records(pb)
    b.apply_secret_key_to_records(pa)
    pa, pb = carry(pa, rule), carry(pb, rule)
    a.match_records_by_equal_rule(pa, pb)
    b.match_records_by_equal_rule(pb, pa)
    sa, sb = a.encrypt_fields_for_similar_rule(), b.encrypt_fields_for_similar_rule()
    assert "[size= 0]" in repr(sa)
    a.apply_secret_key_to_records(sb)
    b.apply_secret_key_to_records(sa)
    a.match_records_by_similar_rule(sa, sb)
    b.match_records_by_similar_rule(sb, sa)


@pytest.fixture
def csv(tmp_path):
    def write(name, text):
        path = tmp_path / name
        path.write_text(text)
        return str(path)
    return write


def test_a_configuration_and_its_refusals():
    c = m.RecordLinkageConfig()
    assert (c.get_num_bands(), c.get_size_bands(), c.get_fields_names(),
            c.get_name_field_name(), c.get_verbosity(), c.is_fully_initialized()) \
        == (-1, -1, [], "", m.VERBOSITY_NONE, False)
    assert repr(c) == ("RecordLinkageConfig RecordLinkageConfig:\n"
                       "number of bands: -1\nhashes per band: -1\n")
    for bands in [(0, 5), (-1, 5), (3, 0)]:  # refused where set, not when the managers start
        with pytest.raises(ValueError, match=r"set_num_bands_and_size_bands - (num|size)_bands "
                                             r"is -?\d, and it takes 1 or more"):
            c.set_num_bands_and_size_bands(*bands)
        assert (c.get_num_bands(), c.get_size_bands()) == (-1, -1)
    assert not c.is_fully_initialized()

    class Names(list):
        pass

    c.set_records_fields(Names([1, "b"]), "1")
    assert (c.get_fields_names(), c.get_name_field_name()) == (["1", "b"], "1")
    # A refused call changes nothing.
    for names, name_field, error in [(["first", "last"], "middle",
                                      "titleOfNameField doesn't appear in fieldsNames."),
                                     ([], "a", "fieldsNames is empty.")]:
        with pytest.raises(RuntimeError, match=f"^{error}$"):
            c.set_records_fields(names, name_field)
        assert (c.get_fields_names(), c.get_name_field_name()) == (["1", "b"], "1")
    for names, name_field in [(("a", "b"), "a"), (["a"], b"a"), ("ab", "a")]:
        with pytest.raises(TypeError):
            c.set_records_fields(names, name_field)
    with pytest.raises(TypeError):
        c.set_verbosity(2)

    c.set_num_bands_and_size_bands(3, 2)
    c.set_verbosity(m.VERBOSITY_DETAILED)
    copy = m.RecordLinkageConfig(c)
    c.set_records_fields(["x"], "x")
    c.set_num_bands_and_size_bands(7, 7)
    assert (copy.get_fields_names(), copy.get_num_bands(), copy.get_size_bands(),
            copy.get_verbosity(), copy.is_fully_initialized()) \
        == (["1", "b"], 3, 2, m.VERBOSITY_DETAILED, True)


def test_the_rule_type_enumeration():
    assert m.RL_RULE_SIMILAR is not None and m.RL_RULE_SIMILAR == RT.RL_RULE_SIMILAR
    assert [int(RT.__members__[n]) for n in ("RL_RULE_EQUAL", "RL_RULE_SIMILAR", "RL_RULE_NONE")] \
        == [0, 1, 2]
    assert int(m.RL_RULE_SIMILAR) == 1
    with pytest.raises(ValueError, match="^7 is not a valid RecordLinkageRuleType: expected "
                       "one of RL_RULE_EQUAL \\(0\\), RL_RULE_SIMILAR \\(1\\), RL_RULE_NONE \\(2\\)$"):
        RT(7)


def test_rules_give_each_field_one_type():
    c = config(("first", "last", "city", "year"))
    r = m.RecordLinkageRule(c)
    del c
    gc.collect()
    for f in ("first", "last", "city", "year"):
        assert (r.get_field_rule_type(f), r.get_field_shingles_weight(f),
                r.get_field_shingles_size(f)) == (RT.RL_RULE_NONE, -1, -1)
    r.set_field("first", m.RL_RULE_SIMILAR)
    assert (r.get_field_shingles_weight("first"), r.get_field_shingles_size("first")) == (1, 5)
    r.set_field("last", m.RL_RULE_SIMILAR, 1, 5)
    r.set_field("city", m.RL_RULE_SIMILAR, 2, 3)
    r.set_field("year", m.RL_RULE_EQUAL)
    text = ("RecordLinkageRule:\nField with equality rule: year\nField with similarity rule: "
            "{shingles weight= 1, shingles size= 5, fields= first, last}, "
            "{shingles weight= 2, shingles size= 3, fields= city}, \n\n")
    assert repr(r) == text
    copy = m.RecordLinkageRule(r)
    # Refused calls leave the rule as it was.
    for call, error in [(lambda: r.set_field("year", m.RL_RULE_SIMILAR, 0), RuntimeError),
                        (lambda: r.set_field("nope", m.RL_RULE_EQUAL), RuntimeError),
                        (lambda: r.get_field_rule_type("nope"), RuntimeError),
                        (lambda: r.set_field("year", RT(7)), ValueError),
                        (lambda: r.set_field("year", m.RL_RULE_SIMILAR, 1, 0), ValueError),
                        (lambda: r.set_field("year", 0), TypeError),
                        (lambda: r.set_field("year", m.RL_RULE_SIMILAR, 1.0), TypeError)]:
        with pytest.raises(error):
            call()
        assert repr(r) == text
    with pytest.raises(RuntimeError, match="^weight must be between 1 and 9$"):
        r.set_field("year", m.RL_RULE_SIMILAR, 0)
    with pytest.raises(RuntimeError, match="^given field does not appear in the "
                                           "RecordLinkageConfig object given to the c'tor$"):
        r.get_field_shingles_size("nope")
    r.set_field("year", m.RL_RULE_NONE)
    r.set_field("city", m.RL_RULE_NONE)
    assert r.get_field_rule_type("year") == RT.RL_RULE_NONE
    assert "fields= city" not in repr(r) and repr(copy) == text


def test_two_parties_link_their_shared_record(csv, capfd):
    c = config()
    alice = csv("a.csv", "alice,smith,1980\nbob,jones,1975\ncarol,white,1990\n")
    bob = csv("b.csv", "bob,jones,1975\ndan,brown,1960\n")
    with pytest.raises(RuntimeError, match="^RecordLinkageConfig is not fully initialized$"):
        m.RecordLinkageManager(m.RecordLinkageConfig())
    a, b = m.RecordLinkageManager(c), m.RecordLinkageManager(c)
    rule = equal_rule(c)
    del c  # the managers keep their configuration
    gc.collect()
    assert (a.get_next_expected_function_name(), a.get_num_of_records()) == ("setCurrentRule", 0)
    with pytest.raises(TypeError):
        a.init_records_from_file(alice)
    a.init_records_from_file(alice, -1)
    b.init_records_from_file(bob, -1)
    assert (a.get_num_of_records(), b.get_num_of_records()) == (3, 2)
    with pytest.raises(RuntimeError, match="^Preprocessor was already initialized$"):
        a.init_records_from_file(alice, -1)
    iterate(a, b, rule)
    assert a.get_next_expected_function_name() == "setCurrentRule"
    assert a.get_num_matched_records() == b.get_num_matched_records() == (1, 0)
    assert a.get_num_matched_records(True)[0] == sum(a.get_num_matched_records(False))

    capfd.readouterr()
    assert a.report_matched_records() == (1, 0)
    assert capfd.readouterr().out == ("1 matching records.\nNo blocked records.\n" + RULER +
                                      "\nRecord: bob, jones, 1975\n\n\n")
    assert b.report_matched_records_along_with_other_side_records(a) == (1, 0)
    out = capfd.readouterr().out
    assert "RecordA [" in out and "]: bob, jones, 1975" in out and "Jaccard: " in out


def test_steps_out_of_turn_and_foreign_packages_change_nothing(csv):
    c = config()
    a, b = m.RecordLinkageManager(c), m.RecordLinkageManager(c)
    a.init_records_from_file(csv("a.csv", "alice,smith,1980\nbob,jones,1975\n"), -1)
    b.init_records_from_file(csv("b.csv", "bob,jones,1975\n"), -1)
    rule = equal_rule(c)
    other_rule = equal_rule(c, ("year",))
    a.set_current_rule(rule)
    b.set_current_rule(rule)
    pb = b.encrypt_fields_for_equal_rule()
    with pytest.raises(RuntimeError) as e:
        a.match_records_by_equal_rule(pb, pb)
    assert str(e.value) == ("RecordLinkageManager::matchRecordsByEqualRule" + OUT_OF_TURN +
                            "encryptFieldsForEqualRule")
    with pytest.raises(RuntimeError, match="^RecordLinkageManager::setCurrentRule - called at "
                                           "the middle of an iteration run.$"):
        a.set_current_rule(rule)
    assert a.get_next_expected_function_name() == "encryptFieldsForEqualRule"
    pa = a.encrypt_fields_for_equal_rule()

    # A package of another rule is refused and the step stays, so the right package can
    # follow.
    foreign = m.RecordLinkagePackage(other_rule)
    with pytest.raises(RuntimeError, match=f"^{FOREIGN_RULE}$"):
        a.apply_secret_key_to_records(foreign)
    assert a.get_next_expected_function_name() == "applySecretKeyToRecords"
    kept = m.RecordLinkagePackage(pb)
    a.apply_secret_key_to_records(pb)
    assert pb.to_string() != kept.to_string() and "[size= 1]" in repr(kept)
    b.apply_secret_key_to_records(pa)
    with pytest.raises(RuntimeError, match=f"^{FOREIGN_RULE}$"):
        a.match_records_by_equal_rule(pa, foreign)
    assert a.get_next_expected_function_name() == "matchRecordsByEqualRule"
    with pytest.raises(TypeError):
        a.match_records_by_equal_rule(pa, None)
    with pytest.raises(TypeError):
        m.RecordLinkagePackage()
    a.match_records_by_equal_rule(pa, pb)
    assert a.get_num_matched_records() == (1, 0)

    # A received package with bytes after it is refused and stays empty.
    empty = m.RecordLinkagePackage(rule)
    with pytest.raises(RuntimeError):
        empty.load_from_buffer(pa.save_to_buffer() + b"\0")
    assert "[size= 0]" in repr(empty)


def test_disjoint_records_and_partial_loads(csv, capfd):
    c = config()
    a, b, none = (m.RecordLinkageManager(c) for _ in range(3))
    path = csv("a.csv", "alice,smith,1980\nbob,jones,1975\n\n\n")
    a.init_records_from_file(path, -1)  # up to the first empty line
    none.init_records_from_file(path, 0)
    # A record after the empty line would be dropped unread: the file is refused.
    dropped = m.RecordLinkageManager(c)
    with pytest.raises(RuntimeError, match="line 3 is blank, which ends the data, but line 4 "
                       "holds more"):
        dropped.init_records_from_file(
            csv("c.csv", "alice,smith,1980\nbob,jones,1975\n\ncarol,white,1990\n"), -1)
    assert dropped.get_num_of_records() == 0
    b.init_records_from_file(csv("b.csv", "dan,brown,1960\n"), -1)
    assert (a.get_num_of_records(), none.get_num_of_records()) == (2, 0)
    iterate(a, b, equal_rule(c))
    capfd.readouterr()
    assert a.report_matched_records(True) == (0, 0)
    assert capfd.readouterr().out.startswith("No matching records.\nNo blocked records.\n")
