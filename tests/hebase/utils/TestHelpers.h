#pragma once

// Helpers shared by the tests: exception texts, byte strings and a capture of
// the error stream.

#include "norvanta/hebase/utils/AlwaysAssert.h"

#include <cstdio>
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

// What the assert_error that f throws names after "Assertion failed: " (the
// expression, then any message), or "<no assertion>": lets a test compare
// exactly which broken precondition an operation reports.
template <typename F>
std::string assertionOf(F&& f)
{
  try {
    f();
  } catch (const assert_error& e) {
    const std::string msg = e.what();
    const std::string marker = ": Assertion failed: ";
    const std::size_t at = msg.find(marker);
    return at == std::string::npos ? msg : msg.substr(at + marker.size());
  }
  return "<no assertion>";
}

// Available memory in GB, from /proc/meminfo (0 when unknown): tests that need
// gigabytes skip on a machine without them.
inline double availableMemoryGb()
{
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  long kb;
  while (in >> key >> kb >> unit)
    if (key == "MemAvailable:")
      return static_cast<double>(kb) / (1024.0 * 1024.0);
  return 0;
}

// The free memory a heavy test leaves beside its own peak, for the rest of the
// machine: the kernel's estimate moves while other programs run.
constexpr double memoryMarginGb = 1.0;

// Why a test that peaks at neededGb cannot run here, naming what it needs and
// what is available; empty when the available memory covers the need and the
// margin. Unknown available memory counts as none.
inline std::string lackOfMemory(double neededGb)
{
  const double have = availableMemoryGb();
  if (have >= neededGb + memoryMarginGb)
    return "";
  char text[160];
  std::snprintf(text, sizeof text,
                "needs %.1f GB of available memory (a peak of %.1f GB and a margin of %.1f GB), "
                "%.1f GB available",
                neededGb + memoryMarginGb, neededGb, memoryMarginGb, have);
  return text;
}

// Whether text begins with prefix: for messages that end in a variable part.
inline bool startsWith(const std::string& text, const std::string& prefix)
{
  return text.compare(0, prefix.size(), prefix) == 0;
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

// Skips the running test, printing what it needs and what there is, when less
// memory is available than its peak of gb gigabytes and the margin.
#define NORVANTA_NEED_GB(gb)                                                                       \
  do {                                                                                             \
    const std::string lack_ = ::norvanta::testutil::lackOfMemory(gb);                              \
    if (!lack_.empty())                                                                            \
      GTEST_SKIP() << lack_;                                                                       \
  } while (0)
