/*
 * Builds a monic copy of a real polynomial beside its roots and compares other coefficient lists
 * with it after the same normalisation, so that a constant factor makes no difference.
 */
#include "norvanta/math/evaluator/PolyRootsSaver.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace norvanta {

PolyRootsSaver::PolyRootsSaver(const std::vector<double>& coefs,
                               const std::vector<std::complex<double>>& roots)
{
  // This check also guards coefs.back() below: roots.size() + 1 is at least 1, so an empty
  // coefficient list is refused here.
  if (coefs.size() != roots.size() + 1)
    throw std::invalid_argument(
        "Can not create PolyRootsSaver: The number of coefficients should be greater by one than "
        "the number of roots. " +
        std::to_string(coefs.size()) + " coefficients are given, while " +
        std::to_string(roots.size()) + " roots are given.");
  double lead = coefs.back();
  if (lead == 0 || !std::isfinite(lead)) {
    std::ostringstream msg;
    msg << "Can not create PolyRootsSaver: the leading coefficient must be finite and non-zero, "
           "while it is "
        << lead << ".";
    throw std::invalid_argument(msg.str());
  }
  this->coefs = coefs;
  for (double& c : this->coefs)
    c /= lead;
  this->roots = roots;
}

bool PolyRootsSaver::isEqual(const std::vector<double>& given, double eps) const
{
  if (given.size() != coefs.size())
    return false;
  if (given.empty())
    return true;
  double a = given.back();
  if (a == 0)
    return false;
  // The negated <= makes a NaN difference count as a mismatch. {2, 4} matches a stored {0.5, 1}.
  for (size_t i = 0; i < coefs.size(); ++i)
    if (!(std::abs(coefs[i] - given[i] / a) <= eps))
      return false;
  return true;
}

} // namespace norvanta
