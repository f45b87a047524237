/*
 * Offers bit-level operations on tiles by passing their ciphertexts to the context's bitwise
 * evaluator and wrapping returned ciphertexts in new tiles. Integer parameters go through
 * unchanged, so their meaning and limits are set by that evaluator. compareBitArrays stands apart:
 * it takes numbers already split into one tile per bit and compares them by recursive halving with
 * ordinary tile additions and multiplications, without the bitwise evaluator.
 */
#include "norvanta/math/evaluator/BitwiseEvaluator.h"

#include "norvanta/hebase/AbstractBitwiseEvaluator.h"
#include "norvanta/hebase/HeContext.h"

#include <stdexcept>

namespace norvanta {

BitwiseEvaluator::BitwiseEvaluator(const HeContext& he)
    : he(he), evaluator(he.getBitwiseEvaluator())
{
  // Checked once here, so the forwarding methods below do not test the context again.
  if (!he.getTraits().supportsBitwiseOperations())
    throw std::runtime_error("Can't create BitwiseEvaluator with an HeContext that does not "
                             "support bitwise operations. Such a context included in full "
                             "norvanta version.");
}

CTile BitwiseEvaluator::wrap(std::shared_ptr<AbstractCiphertext> c) const
{
  // Starts from a tile without content so that the result belongs to he, then hands it the
  // ciphertext.
  CTile res(he);
  res.impl = std::move(c);
  return res;
}

// name serves twice, as the method defined here and as the evaluator method it calls, so the two
// must be spelled alike. The three macros differ only in the arguments they pass on.
#define NORVANTA_BITWISE_UNARY(name)                                                           \
  CTile BitwiseEvaluator::name(const CTile& c) const                                           \
  {                                                                                            \
    return wrap(evaluator->name(c.getCiphertext()));                                           \
  }
#define NORVANTA_BITWISE_BINARY(name)                                                          \
  CTile BitwiseEvaluator::name(const CTile& a, const CTile& b) const                           \
  {                                                                                            \
    return wrap(evaluator->name(a.getCiphertext(), b.getCiphertext()));                        \
  }
#define NORVANTA_BITWISE_BINARY_INT(name)                                                      \
  CTile BitwiseEvaluator::name(const CTile& a, const CTile& b, int p) const                    \
  {                                                                                            \
    return wrap(evaluator->name(a.getCiphertext(), b.getCiphertext(), p));                     \
  }

NORVANTA_BITWISE_UNARY(getMSB)
NORVANTA_BITWISE_UNARY(getFlippedMSB)
NORVANTA_BITWISE_BINARY(isEqual)
NORVANTA_BITWISE_BINARY_INT(multiply)
NORVANTA_BITWISE_BINARY_INT(add)
NORVANTA_BITWISE_BINARY_INT(sub)
NORVANTA_BITWISE_BINARY(multiplyBit)
NORVANTA_BITWISE_BINARY(bitwiseXor)
NORVANTA_BITWISE_BINARY(bitwiseXnor)
NORVANTA_BITWISE_BINARY(bitwiseOr)
NORVANTA_BITWISE_BINARY(max)
NORVANTA_BITWISE_BINARY(min)
NORVANTA_BITWISE_BINARY(isGreater)
NORVANTA_BITWISE_BINARY(isLess)
NORVANTA_BITWISE_BINARY(isGreaterEqual)
NORVANTA_BITWISE_BINARY(isLessEqual)

#undef NORVANTA_BITWISE_UNARY
#undef NORVANTA_BITWISE_BINARY
#undef NORVANTA_BITWISE_BINARY_INT

CTile BitwiseEvaluator::hamming(const CTile& c, int p1, int p2) const
{
  return wrap(evaluator->hamming(c.getCiphertext(), p1, p2));
}

void BitwiseEvaluator::setIsSigned(CTile& c, bool isSigned) const
{
  evaluator->setIsSigned(c.getCiphertext(), isSigned);
}

bool BitwiseEvaluator::getIsSigned(const CTile& c) const
{
  return evaluator->getIsSigned(c.getCiphertext());
}

void BitwiseEvaluator::setNumBits(CTile& c, int numBits) const
{
  evaluator->setNumBits(c.getCiphertext(), numBits);
}

int BitwiseEvaluator::getNumBits(const CTile& c) const
{
  return evaluator->getNumBits(c.getCiphertext());
}

int BitwiseEvaluator::getDefaultNumBits() const { return evaluator->getDefaultNumBits(); }

double BitwiseEvaluator::getScale(const CTile& c) const
{
  return evaluator->getScale(c.getCiphertext());
}

void BitwiseEvaluator::debugPrintWithBinary(const CTile& c, const std::string& title,
                                            Verbosity verbosity, std::ostream& out) const
{
  evaluator->debugPrintWithBinary(c.getCiphertext(), title, verbosity, out);
}

std::vector<CTile> BitwiseEvaluator::split(const CTile& c) const
{
  std::vector<CTile> res;
  for (auto& bit : evaluator->split(c.getCiphertext()))
    res.push_back(wrap(std::move(bit)));
  return res;
}

CTile BitwiseEvaluator::combine(const std::vector<CTile>& bits, int p1, int p2, int p3) const
{
  // The evaluator takes shared pointers, gathered here in the order of bits.
  std::vector<std::shared_ptr<AbstractCiphertext>> ciphertexts;
  ciphertexts.reserve(bits.size());
  for (const CTile& b : bits)
    ciphertexts.push_back(b.getCiphertextPtr());
  return wrap(evaluator->combine(ciphertexts, p1, p2, p3));
}

namespace {

// E and L of the ranges [s, e) of both arrays; the high half decides unless equal.
void compareRange(const std::vector<std::shared_ptr<CTile>>& a,
                  const std::vector<std::shared_ptr<CTile>>& b, size_t s, size_t e, CTile& eq,
                  CTile& less)
{
  // One bit each. A single product xy serves both outputs: less = y - xy and eq = 1 - x - y + 2xy.
  // For x = 0, y = 1 that is less 1, eq 0; for x = y = 1 it is less 0, eq 1.
  if (e - s == 1) {
    const CTile& x = *a[s];
    const CTile& y = *b[s];
    eq = x;
    eq.multiply(y);
    // less has to be taken while eq still holds the bare product.
    less = y;
    less.sub(eq);
    const CTile xy = eq;
    eq.add(xy);
    eq.sub(x);
    eq.sub(y);
    eq.addScalar(1);
    return;
  }
  // Higher indices are more significant, so [s + h, e) is the high half. Halving keeps the
  // multiplication depth near log2 of the length: 8 bits need 1 + 3 levels. The range must not be
  // empty, or the recursion would not end.
  const size_t h = (e - s) / 2;
  const HeContext& he = a[s]->getHeContext();
  CTile eqHigh(he), lessHigh(he), eqLow(he), lessLow(he);
  compareRange(a, b, s + h, e, eqHigh, lessHigh);
  compareRange(a, b, s, s + h, eqLow, lessLow);
  eq = eqHigh;
  eq.multiply(eqLow);
  // Less in the high half, or equal there and less in the low half; both cannot hold at once, so
  // the sum stays 0 or 1. For 5 against 6 (1,0,1 and 0,1,1 from index 0) the high half gives eq 0,
  // less 1, hence 0 * 0 + 1 = 1.
  less = eqHigh;
  less.multiply(lessLow);
  less.add(lessHigh);
}

} // namespace

void BitwiseEvaluator::compareBitArrays(const std::vector<std::shared_ptr<CTile>>& a,
                                        const std::vector<std::shared_ptr<CTile>>& b,
                                        CTile& isEqualOut, CTile& isLessOut)
{
  if (a.size() != b.size())
    throw std::runtime_error("Bit arrays need to be of the same size in this comparison");
  if (a.empty())
    throw std::invalid_argument("Bit arrays to compare must not be empty");
  for (const auto* arr : {&a, &b})
    for (const auto& t : *arr)
      if (!t)
        throw std::invalid_argument("Bit arrays to compare must not hold null tiles");
  const HeContext& he = a[0]->getHeContext();
  for (const auto* arr : {&a, &b})
    for (const auto& t : *arr)
      if (&t->getHeContext() != &he)
        throw std::invalid_argument("Bit arrays to compare belong to different HE contexts");
  if (&isEqualOut.getHeContext() != &he || &isLessOut.getHeContext() != &he)
    throw std::invalid_argument("The outputs of the comparison belong to another HE context");
  // Results are built in locals, so an output may be one of the input tiles, and both outputs stay
  // unchanged if the comparison throws.
  CTile eq(he), less(he);
  compareRange(a, b, 0, a.size(), eq, less);
  isEqualOut = std::move(eq);
  isLessOut = std::move(less);
}

} // namespace norvanta
