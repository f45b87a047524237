#include "norvanta/base/AlwaysAssert.h"

#include <sstream>

namespace norvanta {

assert_error::~assert_error() = default;

namespace {

// Inserting a null char pointer puts the stream into its failed state, so the
// message simply ends there instead of dereferencing null.
std::ostringstream& appendText(std::ostringstream& out, const char* text)
{
  if (text == nullptr)
    out.setstate(std::ios_base::badbit);
  else
    out << text;
  return out;
}

std::string buildMessage(const char* expression, const char* file, uint32_t line,
                         const char* function)
{
  std::ostringstream out;
  appendText(out, file) << ":" << line << ": ";
  appendText(out, function) << ": Assertion failed: ";
  appendText(out, expression);
  return out.str();
}

} // namespace

void always_assert_fail(const char* expression, const char* file, uint32_t line,
                        const char* function)
{
  throw assert_error(buildMessage(expression, file, line, function));
}

void always_assert_fail(const char* expression, const char* file, uint32_t line,
                        const char* function, const std::string& message)
{
  std::string text = buildMessage(expression, file, line, function);
  if (expression != nullptr && file != nullptr && function != nullptr)
    text += " " + message;
  throw assert_error(text);
}

} // namespace norvanta
