#include "norvanta/db/SQLUtils.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// 1 - t, on a copy of t.
CTile oneMinus(const CTile& t)
{
  CTile res(t);
  res.negate();
  res.addScalar(1);
  return res;
}

// The product of pair(i) over first ... last as a balanced tree: the range is halved at
// its middle, so m bits cost depth ceil(log2 m).
template <typename Pair>
CTile balancedProduct(int first, int last, const Pair& pair)
{
  if (first == last)
    return pair(last);
  if (first + 1 == last) {
    CTile res = pair(last);
    res.multiply(pair(first));
    return res;
  }
  const int mid = first + (last - first) / 2;
  CTile res = balancedProduct(first, mid, pair);
  res.multiply(balancedProduct(mid + 1, last, pair));
  return res;
}

// Whether the top bit decides by "a is 0 and b is 1": a set sign bit denotes the smaller
// number, so signed comparisons reverse the direction at the top bit.
bool topBitTestsSmaller(ComparisonType type, bool isSigned)
{
  const bool greaterFamily = type == IS_GREATER || type == IS_SMALLER_EQUAL;
  return greaterFamily == isSigned;
}

} // namespace

SQLUtils::SQLUtils(const HeContext& he) : he(he) {}

SQLUtils::~SQLUtils() = default;

void SQLUtils::validateBitVectors(const std::vector<CTile>& a, const std::vector<CTile>& b,
                                  const char* operation) const
{
  if (a.empty() || b.empty() || a.size() != b.size())
    throw std::invalid_argument(std::string("SQLUtils::") + operation +
                                ": the two bit vectors must be non-empty and of equal length, "
                                "but hold " + std::to_string(a.size()) + " and " +
                                std::to_string(b.size()) + " tiles");
  for (const auto* v : {&a, &b})
    for (const CTile& t : *v)
      he.validateSameContext(t.getHeContext(), "bit tile");
}

void SQLUtils::validateRange(const std::vector<CTile>& a, int first, int last,
                             const char* operation) const
{
  if (first < 0 || first > last || last >= static_cast<int>(a.size()))
    throw std::invalid_argument(std::string("SQLUtils::") + operation + ": the bit range " +
                                std::to_string(first) + " ... " + std::to_string(last) +
                                " does not lie within the " + std::to_string(a.size()) +
                                " bits");
}

CTile SQLUtils::isEqBitsPairs(const CTile& a, const CTile& b)
{
  CTile res(a);
  res.sub(b);
  res.square();
  res.negate();
  res.addScalar(1);
  return res;
}

std::shared_ptr<CTile> SQLUtils::isEqBitsPairsInverse(const CTile& a, const CTile& bInv)
{
  auto res = std::make_shared<CTile>(a);
  res->sub(bInv);
  return res;
}

CTile SQLUtils::isEqBits(const std::vector<CTile>& a, const std::vector<CTile>& b, int first,
                         int last)
{
  validateBitVectors(a, b, "isEqBits");
  validateRange(a, first, last, "isEqBits");
  return balancedProduct(first, last, [&](int i) { return isEqBitsPairs(a[i], b[i]); });
}

std::shared_ptr<CTile> SQLUtils::isEqBitsInverse(const std::vector<CTile>& a,
                                                 const std::vector<CTile>& bInv, int first,
                                                 int last)
{
  validateBitVectors(a, bInv, "isEqBitsInverse");
  validateRange(a, first, last, "isEqBitsInverse");
  return std::make_shared<CTile>(balancedProduct(
      first, last, [&](int i) { return *isEqBitsPairsInverse(a[i], bInv[i]); }));
}

CTile SQLUtils::isEqualNoOptimization(const std::vector<CTile>& a, const std::vector<CTile>& b)
{
  validateBitVectors(a, b, "isEqualNoOptimization");
  return isEqBits(a, b, 0, static_cast<int>(a.size()) - 1);
}

CTile SQLUtils::isEqualInverse(const std::vector<CTile>& a, const std::vector<CTile>& bInv)
{
  validateBitVectors(a, bInv, "isEqualInverse");
  // The product is +1 or -1 where every bit is equal and 0 elsewhere: one squaring
  // replaces the per-bit squarings of the plain form.
  std::shared_ptr<CTile> p = isEqBitsInverse(a, bInv, 0, static_cast<int>(a.size()) - 1);
  p->square();
  return *p;
}

CTile SQLUtils::isEqual(const std::vector<CTile>& a, const std::vector<CTile>& b, bool inverse)
{
  return inverse ? isEqualInverse(a, b) : isEqualNoOptimization(a, b);
}

CTile SQLUtils::createSuffixEqualsRec(const std::vector<CTile>& a,
                                      const std::vector<CTile>& bInv, int first, int last,
                                      SuffixMemo& memo)
{
  validateBitVectors(a, bInv, "createSuffixEqualsRec");
  validateRange(a, first, last, "createSuffixEqualsRec");
  auto found = memo.find({first, last});
  if (found != memo.end())
    return *found->second;
  std::shared_ptr<CTile> value;
  if (first == last) {
    value = isEqBitsPairsInverse(a[first], bInv[first]);
  } else {
    // The upper part is the largest power of two below the range's length, so every
    // suffix whose length lies between the same two powers of two shares it.
    const int p = static_cast<int>(MathUtils::roundDownToPowerOf2(last - first));
    value = std::make_shared<CTile>(createSuffixEqualsRec(a, bInv, last - p + 1, last, memo));
    value->multiply(createSuffixEqualsRec(a, bInv, first, last - p, memo));
  }
  memo[{first, last}] = value;
  return *value;
}

std::vector<CTile> SQLUtils::createSuffixEquals(const std::vector<CTile>& a,
                                                const std::vector<CTile>& bInv)
{
  validateBitVectors(a, bInv, "createSuffixEquals");
  const int n = static_cast<int>(a.size());
  SuffixMemo memo;
  std::vector<CTile> res;
  res.reserve(n);
  for (int i = 0; i < n; ++i)
    res.push_back(createSuffixEqualsRec(a, bInv, i, n - 1, memo));
  return res;
}

CTile SQLUtils::bitwiseCompareOptimized(const std::vector<CTile>& a,
                                        const std::vector<CTile>& bInv, ComparisonType type,
                                        bool isSigned)
{
  validateBitVectors(a, bInv, "bitwiseCompareOptimized");
  switch (type) {
  case IS_EQUAL:
    return isEqualInverse(a, bInv);
  case IS_GREATER:
  case IS_SMALLER:
  case IS_GREATER_EQUAL:
  case IS_SMALLER_EQUAL:
    break;
  default:
    throw std::invalid_argument("SQLUtils::bitwiseCompareOptimized: unknown comparison type " +
                                std::to_string(static_cast<int>(type)));
  }
  const std::vector<CTile> suffix = createSuffixEquals(a, bInv);
  const int n = static_cast<int>(suffix.size());

  // b'_i a_i is 1 exactly where a is greater at bit i, (1 - b'_i)(1 - a_i) exactly where
  // it is smaller. Only the highest differing bit has S[i + 1] non-zero, so the sum is
  // -1, 0 or +1 and its square the strict indicator.
  const bool topSmaller = topBitTestsSmaller(type, isSigned);
  CTile r = topSmaller ? oneMinus(bInv[n - 1]) : CTile(bInv[n - 1]);
  r.multiply(topSmaller ? oneMinus(a[n - 1]) : a[n - 1]);
  const bool greaterTerms = type == IS_GREATER || type == IS_SMALLER_EQUAL;
  for (int i = 0; i + 1 < n; ++i) {
    CTile term = greaterTerms ? bInv[i] : oneMinus(bInv[i]);
    term.multiply(greaterTerms ? a[i] : oneMinus(a[i]));
    term.multiply(suffix[i + 1]);
    r.add(term);
  }
  const CTile factor(r);
  r.multiply(factor);
  // The non-strict relations are the complements of the strict ones.
  if (type == IS_GREATER_EQUAL || type == IS_SMALLER_EQUAL)
    r = oneMinus(r);
  return r;
}

CTile SQLUtils::inverse(const CTile& c, int iterations)
{
  CTile res(c);
  res.negate();
  res.addScalar(2);
  CTile t = oneMinus(c);
  FunctionEvaluator fe(he);
  for (int i = 0; i < iterations; ++i) {
    fe.powInPlace(t, 2);
    CTile factor(t);
    factor.addScalar(1);
    res.multiply(factor);
  }
  return res;
}

} // namespace norvanta
