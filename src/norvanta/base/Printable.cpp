/*
 * Builds text forms on the virtual debugPrint: toString collects its output in a fresh string
 * stream, while operator<< hands over the caller's stream, whose format flags therefore reach
 * debugPrint.
 */
#include "norvanta/base/Printable.h"

#include <sstream>

namespace norvanta {

Printable::~Printable() = default;

std::string Printable::toString(Verbosity verbosity) const
{
  std::ostringstream ss;
  debugPrint("", verbosity, ss);
  return ss.str();
}

std::ostream& operator<<(std::ostream& out, const Printable& p)
{
  p.debugPrint("", VERBOSITY_REGULAR, out);
  return out;
}

std::ostream& operator<<(std::ostream& out, const std::vector<int>& v)
{
  out << "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0)
      out << ", ";
    out << v[i];
  }
  out << "]";
  return out;
}

} // namespace norvanta
