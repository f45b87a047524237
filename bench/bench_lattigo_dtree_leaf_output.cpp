// Leaf selection of the encrypted trees (DTreeDefaultEvaluator::computeLeafOutput)
// for leaf depths 1 to 8, beside the same steps called directly on CTile (the same
// balanced product tree, without the evaluator's checks and dispatch), at 16384 slots
// and 128-bit security, on lattigo and, where the build has it, SEAL. The two sides
// alternate call by call; the figure is the median per call. Target: ratio at most
// 1.1. Beside each line: the levels consumed and their bound, ceil(log2 n) with n the
// depth plus one, plus one when the coefficient (-1)^depth / depth! is not -1.
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/MathUtils.h"

#include "BenchUtils.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

// The product tree of the evaluator, written out on CTile.
CTile directProduct(const CTile& x, int first, int last, const PTile& t, bool withTile,
                    double coefficient)
{
  const bool withCoefficient = std::abs(coefficient - 1) >= 1e-6;
  if (first == last) {
    CTile res(x);
    res.addScalar(-first);
    if (withTile)
      res.multiplyPlain(t);
    if (withCoefficient) {
      if (std::abs(1 + coefficient) < 1e-6)
        res.negate();
      else
        res.multiplyScalar(coefficient);
    }
    return res;
  }
  const int n = (last - first + 1) + (withTile ? 1 : 0) + (withCoefficient ? 1 : 0);
  const int p = static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(n - 1)));
  int m = first + p - (withCoefficient ? 1 : 0);
  if (m > last)
    --m;
  CTile left = directProduct(x, first, m - 1, t, false, coefficient);
  left.multiply(directProduct(x, m, last, t, withTile, 1.0));
  return left;
}

int bound(int depth)
{
  double coefficient = 1;
  for (int i = 1; i <= depth; ++i)
    coefficient *= -1.0 / i;
  const int n = depth + 1 + (std::abs(std::abs(coefficient) - 1) < 1e-6 ? 0 : 1);
  int levels = 0;
  while ((1 << levels) < n)
    ++levels;
  return levels;
}

void run(const std::string& backend)
{
  HeConfigRequirement req(16384, 5, 40, 10);
  std::shared_ptr<HeContext> he = HeContext::create(backend, req);
  Encoder enc(*he);
  std::vector<double> scores(he->slotCount());
  for (size_t i = 0; i < scores.size(); ++i)
    scores[i] = static_cast<double>(i % 9);
  CTile score(*he);
  enc.encodeEncrypt(score, scores);
  PTile value(*he);
  enc.encode(value, std::vector<double>(he->slotCount(), 2.5));
  DTreeDefaultEvaluator ev(*he, 1.0, 4, 2);
  std::printf("%s, %d slots, top chain index %d\n", backend.c_str(), he->slotCount(),
              he->getTopChainIndex());
  for (int depth = 1; depth <= 8; ++depth) {
    double coefficient = 1;
    for (int i = 1; i <= depth; ++i)
      coefficient *= -1.0 / i;
    const CTile out = ev.computeLeafOutput(score, value, depth);
    char label[96];
    std::snprintf(label, sizeof label, "%-13s depth %d  levels %d (bound %d) ", backend.c_str(),
                  depth, he->getTopChainIndex() - out.getChainIndex(), bound(depth));
    bench::printAlternatingComparison(
        label, "computeLeafOutput", [&] { ev.computeLeafOutput(score, value, depth); },
        "CTile steps", [&] { directProduct(score, 1, depth, value, true, coefficient); }, 9);
    std::fflush(stdout);
  }
}

} // namespace

int main()
{
  for (const std::string backend : {"Lattigo_CKKS", "SEAL_CKKS"}) {
    if (!HeContext::isRegisteredHeContext(backend)) {
      std::printf("%s: not in this build\n", backend.c_str());
      continue;
    }
    run(backend);
  }
  return 0;
}
