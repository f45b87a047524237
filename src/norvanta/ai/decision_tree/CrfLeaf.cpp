/*
 * Maintains a leaf's two encrypted label counts, its path condition and their saved form. Only the
 * label-1 count needs a multiplication; the label-0 count is the total reach minus it.
 */
#include "norvanta/ai/decision_tree/CrfLeaf.h"
#include "norvanta/ai/decision_tree/CrfUtils.h"

namespace norvanta {

CrfLeaf::CrfLeaf(const HeContext& he) : counters{CTileTensor(he), CTileTensor(he)} {}

void CrfLeaf::updateSampleCounters(CTileTensor& reach, const CTileTensor& y)
{
  // Unpacked counters mean no batch has been added yet, so the sums become the counters instead of
  // being added to them.
  if (!counters[0].isPackedTensor()) {
    CTileTensor positives = reach.getMultiply(y);
    reach.sumOverDim(0);
    positives.sumOverDim(0);
    CTileTensor negatives = reach.getSub(positives);
    counters[1] = std::move(positives);
    counters[0] = std::move(negatives);
    return;
  }
  // The product must precede summing reach in place. With reach 1, 1, 0, 1 and labels 1, 0, 1, 1,
  // positives sum to 2, reach to 3, and the difference is 1.
  CTileTensor positives = reach.getMultiply(y);
  positives.sumOverDim(0);
  reach.sumOverDim(0);
  reach.sub(positives);
  // Both sums are formed before either counter changes, so a failing operation leaves
  // the counters as they were.
  CTileTensor ones = counters[1].getAdd(positives);
  CTileTensor zeros = counters[0].getAdd(reach);
  counters[1] = std::move(ones);
  counters[0] = std::move(zeros);
}

void CrfLeaf::clearTrainingData()
{
  const HeContext& he = counters[0].getHeContext();
  counters = {CTileTensor(he), CTileTensor(he)};
}

void CrfLeaf::save(std::ostream& out) const
{
  CrfUtils::saveCondition(out, condition);
  counters[0].save(out);
  counters[1].save(out);
}

void CrfLeaf::load(std::istream& in)
{
  std::vector<std::set<int>> loadedCondition = CrfUtils::loadCondition(in);
  CTileTensor c0(counters[0].getHeContext());
  CTileTensor c1(counters[0].getHeContext());
  c0.load(in);
  c1.load(in);
  condition = std::move(loadedCondition);
  counters[0] = std::move(c0);
  counters[1] = std::move(c1);
}

} // namespace norvanta
