import pytest

import _pynorvanta_cppwrappers as m

NOT_IN_SCHEME = (r"JsonBasedParameters::validateKeyInScheme - the given key \(nokey\) is not "
                 r"part of the scheme of this JsonBasedParameters object\.")


def test_typed_setters_do_not_check_the_scheme_type():
    pf = m.PublicFunctions()
    pf.set_string("encrypt", "surely")
    with pytest.raises(RuntimeError, match="type must be boolean, but is string"):
        pf.encrypt
    pf.set_bool(key="encrypt", value=True)
    assert pf.encrypt is True
    assert pf.get_int("encrypt") == 1
    with pytest.raises(RuntimeError, match="type must be string, but is boolean"):
        pf.get_string("encrypt")


@pytest.mark.parametrize("call", [
    lambda p: p.set_int("nokey", 1),
    lambda p: p.set_bool("nokey", True),
    lambda p: p.set_string("nokey", "x"),
    lambda p: p.parse("nokey", "1"),
    lambda p: p.help("nokey"),
])
def test_keys_outside_the_scheme_are_refused(call):
    pf = m.PublicFunctions()
    before = pf.to_string()
    with pytest.raises(ValueError, match=NOT_IN_SCHEME):
        call(pf)
    assert pf.to_string() == before


def test_getter_of_a_missing_key_names_it():
    with pytest.raises(RuntimeError, match="nokey"):
        m.PublicFunctions().get_int("nokey")


def test_parse_follows_the_scheme_type():
    pf = m.PublicFunctions()
    pf.parse("encrypt", "false")
    assert pf.encrypt is False
    pf.parse(key="rotate", text="custom")     # a string parameter takes the text itself
    assert pf.rotate == m.RotationSetType.CUSTOM_ROTATIONS
    with pytest.raises(RuntimeError):
        pf.parse("encrypt", "not json")
    assert pf.encrypt is False


def test_help_prints_one_line_per_key(capfd):
    pf = m.PublicFunctions()
    pf.help()
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) >= 5 and all(l.startswith('Parameter "') for l in lines)
    pf.help("encrypt")
    assert capfd.readouterr().out.splitlines() == [l for l in lines if l.startswith('Parameter "encrypt"')]


def test_set_int_range_and_type():
    pf = m.PublicFunctions()
    for bad in (2**31, 1.5, "1"):
        with pytest.raises(TypeError):
            pf.set_int("encrypt", bad)


def test_files_that_cannot_be_opened(tmp_path):
    pf = m.PublicFunctions()
    missing = str(tmp_path / "none" / "pf.json")
    with pytest.raises(RuntimeError, match="Failed to open file " + missing):
        pf.save(missing)
    with pytest.raises(RuntimeError, match="Failed to open file " + missing):
        pf.load(file_name=missing)
