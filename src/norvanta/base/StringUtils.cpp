/*
 * Compares string tails; checking the sizes first keeps the unsigned subtraction from wrapping
 * around.
 */
#include "norvanta/base/StringUtils.h"

namespace norvanta {

bool StringUtils::endsWith(const std::string& s, const std::string& suffix)
{
  return suffix.size() <= s.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace norvanta
