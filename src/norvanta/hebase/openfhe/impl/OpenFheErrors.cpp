#include "norvanta/hebase/openfhe/impl/OpenFheErrors.h"

#include <algorithm>
#include <cctype>

namespace norvanta {

std::string withoutOpenFheSourcePrefix(const std::string& what)
{
  // "<file>:l.<line>:<function>(): <text>"
  const size_t mark = what.find(":l.");
  if (mark != std::string::npos) {
    const size_t call = what.find("(): ", mark);
    if (call != std::string::npos)
      return what.substr(call + 4);
  }
  // "<file>:<line> <text>", the file a path without spaces.
  const size_t space = what.find(' ');
  if (space == std::string::npos)
    return what;
  const size_t colon = what.rfind(':', space);
  const bool lineNumber =
      colon != std::string::npos && colon + 1 < space &&
      std::all_of(what.begin() + static_cast<std::ptrdiff_t>(colon + 1),
                  what.begin() + static_cast<std::ptrdiff_t>(space),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  if (lineNumber && what.find('/') < colon)
    return what.substr(space + 1);
  return what;
}

std::string describeRefusedOpenFheData(const std::string& what)
{
  const std::string text = withoutOpenFheSourcePrefix(what);
  // The serialisation library's words for a reference to an object the data does not
  // hold, or to a kind it does not know.
  if (text.rfind("Error while trying to deserialize a ", 0) == 0)
    return "the saved data is corrupt (it refers to an object it does not hold, or to an "
           "unknown kind of object)";
  const std::string head = "serialized object version ";
  const std::string tail = " is from a later version of the library";
  const size_t at = text.find(head);
  const size_t end = at == std::string::npos ? at : text.find(tail, at);
  if (end == std::string::npos)
    return text;
  const std::string version = text.substr(at + head.size(), end - at - head.size());
  return "the saved data is corrupt (an object in it claims format version " + version +
         ", which this build never writes)";
}

void rethrowFromOpenFhe()
{
  openFheCall([] { throw; });
  throw; // not reached: the call above always throws
}

} // namespace norvanta
