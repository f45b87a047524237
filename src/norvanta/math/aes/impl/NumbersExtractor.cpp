/*
 * Rebuilds numbers from encrypted bits using only additions and multiplications, since encrypted
 * values cannot steer a branch. extract cuts the flat bit list into one group per number, and
 * extractSingleVal picks the path by the config. The fixed-point path sums weighted bits; the
 * float path multiplies a sign, a fraction and a power of two. Both bootstrap tiles whose chain
 * index is too low before they start the tile-by-tile products.
 */
#include "norvanta/math/aes/impl/NumbersExtractor.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/evaluator/CTileReducer.h"
#include "norvanta/math/aes/NumberConfig.h"

#include <cmath>
#include <stdexcept>

namespace norvanta {

NumbersExtractor::Bits NumbersExtractor::extract(const Bits& bits, const NumberConfig& config)
{
  size_t bitsPerVal = config.getNumBits();
  always_assert(bits.size() % bitsPerVal == 0);
  int numVals = static_cast<int>(bits.size() / bitsPerVal);
  Bits result(numVals);
  // An exception may not leave an OpenMP region, so the catcher holds it until rethrow after the
  // loop. Each iteration writes only its own slot of result, so no lock is needed.
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int v = 0; v < numVals; ++v)
    catcher.run([&] {
      Bits one(bits.begin() + v * bitsPerVal, bits.begin() + (v + 1) * bitsPerVal);
      result[v] = extractSingleVal(one, config);
    });
  catcher.rethrow();
  return result;
}

std::shared_ptr<CTile> NumbersExtractor::extractSingleVal(const Bits& bits,
                                                          const NumberConfig& config)
{
  if (config.isBit())
    return extractBit(bits);
  if (config.isInteger())
    return extractInteger(bits, config.isSigned());
  if (config.isFixedPoint())
    return extractFixedPoint(bits, config.isSigned(), config.getFixedPointFracBits());
  if (config.isFloatingPoint())
    return extractFloat(bits);
  throw std::runtime_error("Unknown or unsupported number configuration");
}

std::shared_ptr<CTile> NumbersExtractor::extractBit(const Bits& bits)
{
  always_assert(bits.size() == 1);
  return bits[0];
}

std::shared_ptr<CTile> NumbersExtractor::extractInteger(const Bits& bits, bool isSigned)
{
  return extractFixedPoint(bits, isSigned, 0);
}

std::shared_ptr<CTile> NumbersExtractor::extractFixedPoint(const Bits& bits, bool isSigned,
                                                           size_t fractionalPartBits)
{
  always_assert(bits.size() <= 32);
  if (!isSigned) {
    bootstrap(bits, 2);
    return extractWeightedBits(bits, false, fractionalPartBits, true);
  }
  // A signed number needs a sign and at least one magnitude bit.
  always_assert(bits.size() >= 2);
  bootstrap(bits, 4);
  // Two's complement without a branch: both readings of the magnitude bits are computed and the
  // sign bit keeps one. For 101 (-3), mag holds 1,0 from the low end; inverted that is 2, plus 1
  // gives 3, negated -3, while the positive reading is multiplied by 1 - s = 0.
  const CTile& s = *bits.back();
  Bits mag(bits.begin(), bits.end() - 1);
  auto pos = extractWeightedBits(mag, false, fractionalPartBits, true);
  auto r = oneMinus(s);
  // The factor is 0 or 1, so applying it twice changes nothing for exact bits, while a small error
  // around 0 shrinks to its square.
  pos->multiply(*r);
  pos->multiply(*r);
  auto neg = extractWeightedBits(mag, true, fractionalPartBits, true);
  neg->negate();
  neg->multiply(s);
  neg->multiply(s);
  pos->add(*neg);
  return pos;
}

std::shared_ptr<CTile> NumbersExtractor::extractWeightedBits(const Bits& bits, bool complement,
                                                             size_t fractionalPartBits,
                                                             bool multiplyByBit)
{
  std::shared_ptr<CTile> result;
  int e = -static_cast<int>(fractionalPartBits);
  for (size_t i = 0; i < bits.size(); ++i, ++e) {
    std::shared_ptr<CTile> t = complement ? oneMinus(*bits[i]) : bits[i];
    auto term = std::make_shared<CTile>(*t);
    if (i == 0 && complement)
      term->addScalar(1);
    if (e != 0) {
      if (e > 0)
        term->multiplyScalar(static_cast<long>(1L << e));
      else
        term->multiplyScalar(std::ldexp(1.0, e));
    }
    // The lowest term is not multiplied by its bit again: with complement it carries the added 1,
    // which a factor of 0 would wipe out.
    if (i == 0) {
      result = term;
      continue;
    }
    if (multiplyByBit)
      term->multiply(*t);
    result->add(*term);
  }
  return result;
}

std::shared_ptr<CTile> NumbersExtractor::extractFloatFrac(const Bits& bits)
{
  size_t numBits = bits.size();
  always_assert(numBits == 10 || numBits == 23);
  auto res = extractWeightedBits(bits, false, numBits, false);
  res->addScalar(1);
  return res;
}

CTile NumbersExtractor::extractFloat16Exp(const Bits& bits)
{
  always_assert(bits.size() == 5);
  Bits p = getPoweredBits(bits);
  p[0]->multiply(*p[1]);
  p[2]->multiply(*p[3]);
  // Removes the exponent bias of 15: field 15 gives 2 * 4 * 16 * 256 * 2^-15 = 1, field 16 gives
  // 65536 * 2^-15 = 2.
  p[4]->multiplyScalar(std::ldexp(1.0, -15));
  p[0]->multiply(*p[2]);
  p[0]->multiply(*p[4]);
  // z becomes the product of the inverted bits, 1 only for an all-zero field, so the factor 1 - z
  // turns zero and subnormal inputs into 0.
  CTile z(bits[0]->getHeContext());
  {
    LeveledCTileReducer reducer(z, &CTile::multiply);
    for (size_t k = 0; k < 5; ++k)
      reducer.push(*oneMinus(*bits[k]));
    reducer.flush();
  }
  p[0]->multiply(*oneMinus(z));
  return CTile(*p[0]);
}

CTile NumbersExtractor::extractFloat32Exp(const Bits& bits)
{
  always_assert(bits.size() == 8);
  Bits p = getPoweredBits(Bits(bits.begin(), bits.begin() + 5));
  auto z5 = oneMinus(*bits[5]);
  auto z6 = oneMinus(*bits[6]);
  auto z7 = oneMinus(*bits[7]);
  // Two mutually exclusive selectors cover fields 96 to 159; other fields give 0. With top bits
  // 100 the value is 2 * 2^low5, where low5 is the number in the five low bits; with 011 it is
  // 2^(low5 - 31), so field 127 gives 2^31 * 2^-31 = 1.
  CTile w = p[0]->getMultiply(*p[1]).getMultiply(p[2]->getMultiply(*p[3]));

  CTile d = p[4]->getMultiply(*z5);
  CTile g = z6->getMultiply(*bits[7]);
  CTile f = d.getMultiply(g);
  CTile result = w.getMultiply(f);
  result.multiplyScalar(2);

  d = p[4]->getMultiply(*bits[5]);
  g = bits[6]->getMultiply(*z7);
  f = d.getMultiply(g);
  w.multiplyScalar(std::ldexp(1.0, -15));
  f.multiplyScalar(std::ldexp(1.0, -16));
  result.add(w.getMultiply(f));
  return result;
}

std::shared_ptr<CTile> NumbersExtractor::extractFloat(const Bits& bits)
{
  size_t numBits = bits.size();
  always_assert(numBits == 16 || numBits == 32);
  auto result = getSign(*bits[numBits - 1]);
  bootstrap(*result, 2);
  size_t fracBits = numBits == 16 ? 10 : 23;
  Bits frac(bits.begin(), bits.begin() + fracBits);
  bootstrap(frac, 3);
  auto f = extractFloatFrac(frac);
  Bits exp(bits.begin() + fracBits, bits.end() - 1);
  bootstrap(exp, 5);
  CTile x = numBits == 16 ? extractFloat16Exp(exp) : extractFloat32Exp(exp);
  result->multiply(*f);
  result->multiply(x);
  return result;
}

NumbersExtractor::Bits NumbersExtractor::getPoweredBits(const Bits& bits)
{
  Bits res;
  // The base for bit k is 2^(2^k): 2, 4, 16, 256, 65536. A sixth bit would need 2^32, which does
  // not fit an int.
  for (size_t k = 0; k < bits.size(); ++k)
    res.push_back(bitPower(static_cast<int>(std::pow(2.0, std::pow(2.0, k))), *bits[k]));
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::bitPower(int base, const CTile& bit)
{
  auto res = std::make_shared<CTile>(bit);
  res->multiplyScalar(base - 1);
  res->addScalar(1);
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::getSign(const CTile& bit)
{
  return bitPower(-1, bit);
}

std::shared_ptr<CTile> NumbersExtractor::oneMinus(const CTile& bit)
{
  auto res = std::make_shared<CTile>(bit);
  res->negate();
  res->addScalar(1);
  return res;
}

void NumbersExtractor::bootstrap(const Bits& bits, size_t minLevels)
{
  const CTile& first = *bits.at(0);
  // The first tile decides for the whole list, so the bits should share one chain index. With a
  // minimum of 3 and minLevels 4, indices 3 to 6 trigger bootstrapping, and a lower index is left
  // alone. An empty list throws std::out_of_range.
  int d = first.getChainIndex() - first.getHeContext().getMinChainIndexForBootstrapping();
  if (d < 0 || static_cast<size_t>(d) >= minLevels)
    return;
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < static_cast<int>(bits.size()); ++i)
    catcher.run([&] { bits[i]->bootstrap(); });
  catcher.rethrow();
}

void NumbersExtractor::bootstrap(CTile& tile, size_t minLevels)
{
  int d = tile.getChainIndex() - tile.getHeContext().getMinChainIndexForBootstrapping();
  if (d < 0 || static_cast<size_t>(d) >= minLevels)
    return;
  tile.bootstrap();
}

} // namespace norvanta
