#pragma once

// Helpers shared by the foundation tests: exception texts, byte strings and a
// capture of the error stream.

#include <exception>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>

namespace norvanta::testutil {

// The message of the exception of type E that f throws, or "<no throw>". An
// exception of another type passes through and fails the test, so naming E
// also checks the type.
template <typename E = std::exception, typename F>
std::string errorOf(F&& f)
{
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no throw>";
}

// The id of the exception of type E (an error of the JSON library, which
// carries one) that f throws, or -1.
template <typename E, typename F>
int errorIdOf(F&& f)
{
  try {
    f();
  } catch (const E& e) {
    return e.id;
  }
  return -1;
}

// The bytes given as numbers, for spelling out expected stored forms.
inline std::string bytes(std::initializer_list<int> values)
{
  std::string s;
  for (int c : values)
    s.push_back(static_cast<char>(c));
  return s;
}

// The whole content of a file, empty when it cannot be read.
inline std::string fileContent(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects what the code under test writes to std::cerr while it lives.
class CerrCapture
{
public:
  CerrCapture() : old_(std::cerr.rdbuf(captured_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  std::string text() const { return captured_.str(); }

private:
  std::ostringstream captured_;
  std::streambuf* old_;
};

} // namespace norvanta::testutil
