"""A call that no form of a function takes by the number and names of its arguments (a
keyword the function has not, a required argument left out, one too many) is refused
with Python's own sentence for the mistake and the signature the call must match,
never with the list of argument types alone."""
import re

import pytest

import _pynorvanta_cppwrappers as m
from he_contexts import mockup

PATH = r"str \| os\.PathLike\[str\]"


@pytest.mark.parametrize("call, message", [
    (lambda he: m.load_he_context_from_file(path="he.bin"),
     r"^load_he_context_from_file\(\) got an unexpected keyword argument 'path'; its signature "
     rf"is load_he_context_from_file\(file_name: {PATH}\) -> HeContext$"),
    (lambda he: m.load_he_context_from_file(),
     r"^load_he_context_from_file\(\) missing 1 required argument: 'file_name'; its signature"),
    (lambda he: he.save_secret_key_to_file("a", False, 3),
     r"^HeContext\.save_secret_key_to_file\(\) takes 2 positional arguments but 3 were given; "
     rf"its signature is save_secret_key_to_file\(self, file_name: {PATH}, seed_only: bool = "
     r"False\) -> None$"),
    (lambda he: he.save_secret_key_to_file("a", file_name="b"),
     r"got multiple values for argument 'file_name'"),
    (lambda he: m.FileStorage(create=True),
     r"^FileStorage\(\) missing 1 required argument: 'root_path'; its signature is "
     rf"FileStorage\(root_path: {PATH}, create: "),
    # Two forms: the sentence is the first form's, and both signatures follow.
    (lambda he: he.save_to_file(path="he.bin"),
     r"^HeContext\.save_to_file\(\) got an unexpected keyword argument 'path'; its signatures "
     rf"are:\n    save_to_file\(self, file_name: {PATH}, verbose: bool = False\) -> int\n    "
     rf"save_to_file\(self, file_name: {PATH}, public_fuctions: PublicFunctions"),
])
def test_a_wrong_keyword_or_count_is_named_with_the_signature(call, message):
    with pytest.raises(TypeError) as raised:
        call(mockup())
    text = str(raised.value)
    assert re.search(message, text), text
    assert "incompatible function arguments" not in text and "Invoked with" not in text


def test_a_wrong_type_is_still_named_with_its_parameter():
    with pytest.raises(TypeError) as raised:
        mockup().save_secret_key_to_file(3)
    text = str(raised.value)
    assert re.search(rf"file_name must be {PATH}, not int \(3 given\)", text), text
    # The context is shown by its class, not by its whole description.
    assert text.endswith("Invoked with: a MockupContext, 3"), text
