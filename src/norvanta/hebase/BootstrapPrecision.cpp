/*
 * Applies the minimum precision for one bootstrap and words the refusal, expressing the bits as an
 * error of 2^-bits.
 */
#include "norvanta/hebase/BootstrapPrecision.h"

#include "norvanta/hebase/HeConfigRequirement.h"

#include <cmath>
#include <cstdio>

namespace norvanta {

bool meetsBootstrappedPrecision(double bits) { return bits >= minBootstrappedPrecisionBits; }

std::string bootstrappedPrecisionShortfall(const std::string& backend,
                                           const HeConfigRequirement& req, double bits)
{
  char kept[64];
  // For 7.5 bits this gives "7.5 bits (a largest error of about 0.0055)", as 2^-7.5 is about
  // 0.00552; text too long for the buffer is cut off.
  std::snprintf(kept, sizeof kept, "%.1f bits (a largest error of about %.2g)", bits,
                std::exp2(-bits));
  char least[32];
  std::snprintf(least, sizeof least, "%g", minBootstrappedPrecisionBits);
  return "bootstrapping on " + backend + " with " + std::to_string(req.numSlots) + " slots, " +
         std::to_string(req.fractionalPartPrecision) + " fractional and " +
         std::to_string(req.integerPartPrecision) + " integer bits keeps about " + kept +
         " of precision, less than the " + least + " bits a bootstrappable requirement must keep";
}

} // namespace norvanta
