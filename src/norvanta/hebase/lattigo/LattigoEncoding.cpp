/*
 * Converts slot values to library plaintexts at a chosen chain index and scale, and back. Encoding
 * validates its input, pads it to the full slot count and then calls the library. Re-encoding
 * chains decode and encode, so it passes the same validation, but it is skipped when the plaintext
 * already has the wanted level and scale.
 */
#include "norvanta/hebase/lattigo/LattigoEncoding.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/HeUtils.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// Relative distance within which two scales are one.
constexpr double SCALE_TOLERANCE = 1e-9;

// The chain index is checked before the fit test, which looks up the modulus at that index.
void validateEncodable(const LattigoContext& he, const std::vector<std::complex<double>>& values,
                       int chainIndex, double scale)
{
  size_t slots = static_cast<size_t>(he.slotCount());
  if (values.size() > slots)
    throw std::invalid_argument("Cannot encode " + std::to_string(values.size()) +
                                " values into " + std::to_string(slots) + " slots");
  int top = he.getTopChainIndex();
  if (chainIndex < 0 || chainIndex > top)
    throw std::invalid_argument("Cannot encode at chain index " + std::to_string(chainIndex) +
                                ": the chain has 0 .. " + std::to_string(top));
  double maxAbs = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::complex<double>& v = values[i];
    // Has to come before the maximum is taken: std::max(maxAbs, NaN) keeps maxAbs, so a NaN could
    // otherwise slip through unnoticed.
    if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) {
      std::ostringstream text;
      text << "The value at index " << i << " is " << v << ": only finite values can be encoded";
      throw std::invalid_argument(text.str());
    }
    // The complex modulus counts, not the separate parts: 3+4i weighs 5.
    maxAbs = std::max(maxAbs, std::abs(v));
  }
  LattigoEncoding::validateFits(he, maxAbs, chainIndex, scale);
}

} // namespace

void LattigoEncoding::validateFits(const LattigoContext& he, double maxAbs, int chainIndex,
                                   double scale)
{
  // Zeros, and an empty vector, fit at any scale.
  if (maxAbs == 0)
    return;
  // Works with the bit count because a modulus of 1024 bits or more exceeds the range of double.
  const double modulusBits = latticpp::logQAtLevel(he.getParameters(), chainIndex);
  // The residues stand for values in (-Q/2, Q/2): in slot units, half the modulus over
  // the scale.
  const long double held = std::exp2l(static_cast<long double>(modulusBits) - 1) / scale;
  // For example, a 60-bit modulus at scale 2^40 gives held = 2^59 / 2^40 = 2^19 = 524288.
  HeUtils::validateEncodable(he.getHeConfigRequirement(), maxAbs, chainIndex, held);
}

// Falls back to a power of two when the context has no positive scale for the index: a scaleLog2
// of 40 gives 2^40.
double LattigoEncoding::defaultScale(const LattigoContext& he, int chainIndex)
{
  double s = he.getLevelScale(chainIndex);
  return s > 0 ? s : std::ldexp(1.0, static_cast<int>(he.getScaleLog2()));
}

latticpp::Plaintext LattigoEncoding::encode(const LattigoContext& he,
                                            const std::vector<std::complex<double>>& values,
                                            int chainIndex, double scale)
{
  validateEncodable(he, values, chainIndex, scale);
  // Pads a copy, leaving the caller's vector alone. The resize can only grow it, since longer
  // input was refused above: 3 values in 8 slots gain 5 zeros.
  std::vector<std::complex<double>> padded = values;
  padded.resize(static_cast<size_t>(he.slotCount()), 0.0);
  return latticpp::encodeComplexAtScale(he.getLattigoEncoder(), padded, chainIndex, scale);
}

std::vector<std::complex<double>> LattigoEncoding::decode(const LattigoContext& he,
                                                          const latticpp::Plaintext& pt)
{
  latticpp::Parameters p = he.getParameters();
  return latticpp::decodeComplex(he.getLattigoEncoder(), pt,
                                 static_cast<uint64_t>(latticpp::logSlots(p)));
}

latticpp::Plaintext LattigoEncoding::reencoded(const LattigoContext& he,
                                               const latticpp::Plaintext& pt, int chainIndex,
                                               double scale)
{
  double own = latticpp::plaintextGetScale(pt);
  // The tolerance is relative: at scale 2^40, about 1.1e12, a difference of up to roughly 1100
  // still counts as equal.
  if (latticpp::level(pt) == chainIndex && std::abs(own - scale) <= SCALE_TOLERANCE * scale)
    return pt;
  // Can throw if the decoded values do not fit the modulus at the new index and scale.
  return encode(he, decode(he, pt), chainIndex, scale);
}

} // namespace norvanta
