#pragma once

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace norvanta {

/// Thrown when an internal invariant fails. Its what() is the text built by
/// always_assert_fail: file, line, function and the failed expression.
class assert_error : public std::runtime_error
{
public:
  explicit assert_error(const std::string& message) : std::runtime_error(message) {}
  ~assert_error() override;
};

/// Always throws assert_error with the message
/// "<file>:<line>: <function>: Assertion failed: <expression>".
/// A null text ends the message at that point; nothing is printed.
[[noreturn]] void always_assert_fail(const char* expression, const char* file,
                                     uint32_t line, const char* function);

/// As above, followed by one blank and the message.
[[noreturn]] void always_assert_fail(const char* expression, const char* file,
                                     uint32_t line, const char* function,
                                     const std::string& message);

} // namespace norvanta

// Invariants are checked in every build, release builds included.
#define always_assert(cond)                                                    \
  do {                                                                         \
    if (!(cond)) {                                                             \
      ::norvanta::always_assert_fail(#cond, __FILE__, __LINE__, __func__);     \
      abort();                                                                 \
    }                                                                          \
  } while (0)

#define always_assert_msg(cond, msg)                                           \
  do {                                                                         \
    if (!(cond)) {                                                             \
      ::norvanta::always_assert_fail(#cond, __FILE__, __LINE__, __func__,      \
                                     (msg));                                   \
      abort();                                                                 \
    }                                                                          \
  } while (0)
