/*
 * Decides whether a plain sample satisfies every column set on a leaf's path, and stores that
 * condition with its two decrypted counts.
 */
#include "norvanta/ai/decision_tree/CrfLeafPlain.h"
#include "norvanta/ai/decision_tree/CrfUtils.h"
#include "norvanta/base/BinIoUtils.h"

#include <stdexcept>

namespace norvanta {

bool CrfLeafPlain::isLeafCorrect(const DoubleTensor& input, int sample) const
{
  // A leaf without any sets accepts every sample. For the set {0, 2}, the row 0, 0, 1 sums to 1
  // and passes this level, while 0, 1, 0 sums to 0 and fails.
  for (const auto& set : condition) {
    if (set.empty())
      return false;
    const int32_t sum = CrfUtils::truncatedColumnSum(input, sample, set);
    if (sum < 0 || sum > 1)
      throw std::invalid_argument("The given input tensor is invalid. The columns don't form a "
                                  "one-hot representation of the predictors.");
    if (sum == 0)
      return false;
  }
  return true;
}

void CrfLeafPlain::save(std::ostream& out) const
{
  CrfUtils::saveCondition(out, condition);
  BinIoUtils::writeInt32(out, counters[0]);
  BinIoUtils::writeInt32(out, counters[1]);
}

void CrfLeafPlain::load(std::istream& in)
{
  std::vector<std::set<int>> loadedCondition = CrfUtils::loadCondition(in);
  const int32_t c0 = BinIoUtils::readInt32(in);
  const int32_t c1 = BinIoUtils::readInt32(in);
  condition = std::move(loadedCondition);
  counters = {c0, c1};
}

} // namespace norvanta
