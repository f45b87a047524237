/*
 * Renders the layers whose values leave the bootstrap's range as one line of text, four
 * significant digits per magnitude.
 */
#include "norvanta/ai/BootstrapRangeReport.h"

#include <sstream>

namespace norvanta {

std::string BootstrapRangeReport::describeOutside() const
{
  std::ostringstream out;
  out.precision(4);
  for (size_t i = 0; i < outside.size(); ++i)
    out << (i == 0 ? "" : "; ") << "layer " << outside[i].first
        << " enters a bootstrap with values up to " << outside[i].second;
  return out.str();
}

} // namespace norvanta
