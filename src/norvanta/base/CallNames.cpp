#include "norvanta/base/CallNames.h"

#include <atomic>
#include <cctype>

namespace norvanta {

namespace {

std::atomic<bool>& pythonNames()
{
  static std::atomic<bool> on{false};
  return on;
}

} // namespace

std::string pythonCallName(const std::string& cppName)
{
  // A member call keeps its class's name, which the Python module gives unchanged, and is
  // reached through a dot.
  const auto sep = cppName.rfind("::");
  if (sep != std::string::npos)
    return cppName.substr(0, sep) + "." + pythonCallName(cppName.substr(sep + 2));
  std::string res;
  for (size_t i = 0; i < cppName.size(); ++i) {
    const auto c = static_cast<unsigned char>(cppName[i]);
    if (std::isupper(c) && i > 0) {
      res += '_';
      res += static_cast<char>(std::tolower(c));
    } else {
      res += static_cast<char>(c);
    }
  }
  return res;
}

std::string callName(const std::string& cppName)
{
  return pythonNames().load() ? pythonCallName(cppName) : cppName;
}

std::string withPythonName(const std::string& text, const std::string& cppName)
{
  return pythonNames().load() ? text + " (" + pythonCallName(cppName) + " in Python)" : text;
}

void setPythonCallNames(bool on) { pythonNames().store(on); }

} // namespace norvanta
