/*
 * Judges a parameter set by its total modulus size first, then by whether the special primes
 * outweigh each group of Q primes.
 */
#include "norvanta/hebase/lattigo/LattigoSecurity.h"

#include <algorithm>
#include <cmath>

namespace norvanta::LattigoSecurity {

double maxLogQP128(int64_t logN)
{
  // Ring degrees 2^11 .. 2^16.
  static const double bound[] = {54, 109, 218, 438, 881, 1761};
  // For example, logN 13 reads bound[2], 218; the 0 outside the table refuses a set of positive
  // size.
  return logN >= 11 && logN <= 16 ? bound[logN - 11] : 0;
}

bool meets128Bits(const latticpp::Parameters& p)
{
  if (latticpp::logQP(p) > maxLogQP128(latticpp::logN(p)))
    return false;
  int64_t nQ = latticpp::qiCount(p);
  int64_t nP = latticpp::piCount(p);
  // The digit loop below steps by nP, so a zero count would never end it.
  if (nP < 1)
    return false;
  double logP = 0;
  for (int64_t i = 0; i < nP; ++i)
    logP += std::log2(static_cast<double>(latticpp::piValue(p, i)));
  for (int64_t start = 0; start < nQ; start += nP) {
    double digit = 0;
    // The last digit may be short: 5 primes taken 2 at a time give digits of 2, 2 and 1.
    for (int64_t i = start; i < std::min(nQ, start + nP); ++i)
      digit += std::log2(static_cast<double>(latticpp::qiValue(p, i)));
    if (digit > logP)
      return false;
  }
  return true;
}

} // namespace norvanta::LattigoSecurity
