#pragma once

// Helpers shared by the circuit tests.

#include "hebase/utils/TestHelpers.h"
#include "norvanta/hebase/utils/InternalFlags.h"
#include "norvanta/hebase/utils/Saveable.h"

#include <sstream>
#include <string>

namespace norvanta::circuittest {

// Sets a boolean developer flag for the lifetime of the object.
class FlagSetting
{
public:
  FlagSetting(const std::string& name, bool value)
      : name_(name), old_(norvantaInternalFlags().getBool(name))
  {
    norvantaInternalFlags().setBool(name, value);
  }
  ~FlagSetting() { norvantaInternalFlags().setBool(name_, old_); }

private:
  std::string name_;
  bool old_;
};

inline std::string savedBytes(const Saveable& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}

// Bytes of the saved-object header of a class: magic, version, name, context id.
inline size_t headerSize(const std::string& className) { return 4 + 4 + 4 + className.size() + 1 + 4; }

// The body of a saved object, without its header.
inline std::string savedBody(const Saveable& s)
{
  return savedBytes(s).substr(headerSize(s.getClassNameImpl()));
}

} // namespace norvanta::circuittest
