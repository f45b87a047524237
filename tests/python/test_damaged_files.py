"""Every file loader, given a file that is cut, has a flipped byte, a wrong magic number,
is empty or holds another kind of object, refuses it in a user's words: the sentence
names the object it was to load, the file and the cause, and no class-qualified name of
the code that refused (the load paths and damages: damaged_files.py). No damage crashes
the process."""
import pytest

from damaged_files import Files, cases, classify, refusal


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return Files(str(tmp_path_factory.mktemp("damaged")))


# A flipped byte may leave a valid file: a ciphertext's coefficients and the digits of a
# JSON model carry no digest, and load as other values.
MAY_LOAD = {"byte flipped in the body", "byte flipped in the header"}


@pytest.mark.parametrize("name, backend, damage", cases())
def test_a_damaged_file_is_refused_naming_the_object_the_file_and_the_cause(
        files, name, backend, damage):
    load, words, file = files.case(name, backend, damage)
    text = refusal(load)
    if text is None:
        assert damage in MAY_LOAD, f"the {damage} file loaded"
        return
    assert "::" not in text, text
    assert classify(text, words, file) == "clear", text
