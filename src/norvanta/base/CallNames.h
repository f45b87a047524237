#pragma once

// The library's messages name the calls that a user makes (a setter to raise a limit,
// the call that writes an input) as that user writes them: in C++ by their own names,
// to a Python user by the Python module's (set_max_inference_memory for
// setMaxInferenceMemory). The Python module says so once, as it is imported.

#include <string>

namespace norvanta {

/// The call as the running program names it: `cppName` itself, or its Python name
/// (camelCase written as snake_case) once setPythonCallNames(true) was called.
std::string callName(const std::string& cppName);

/// The Python name of the C++ call `cppName`: each capital letter after the first
/// character starts a word, written lower case after an underscore. A member call
/// "Class::method" becomes "Class.method" with the method so written.
std::string pythonCallName(const std::string& cppName);

/// A message whose words are fixed, the C++ API documenting them, and which names a
/// C++ call ("FunctionEvaluator::signInPlace - given gRep and fRep are invalid."):
/// `text` as it stands, and to a Python user with the Python name of `cppName` after
/// it, "<text> (FunctionEvaluator.sign_in_place in Python)". `cppName` is the call as
/// the Python module binds it, which may be of another class than the one the text
/// names (DecryptProtocol::setInput for AbstractDecryptProtocol::setInput).
std::string withPythonName(const std::string& text, const std::string& cppName);

/// Whether messages name calls by their Python names.
void setPythonCallNames(bool on);

} // namespace norvanta
