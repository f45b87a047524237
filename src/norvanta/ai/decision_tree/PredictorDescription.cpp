/*
 * Splits the columns of a predictor at random into two non-empty sets, and saves and loads the
 * predictor. getRandomPartition picks the method by type, and both methods check the column count
 * before the first draw. The split and the order of draws rest on std::set iterating in ascending
 * order.
 */
#include "norvanta/ai/decision_tree/PredictorDescription.h"
#include "norvanta/ai/decision_tree/CrfUtils.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MathUtils.h"

#include <iterator>
#include <stdexcept>
#include <string>

namespace norvanta {

PredictorDescription::PredictorDescription(PredictorType type, std::set<int> cols)
    : type(type), cols(std::move(cols))
{
}

PredictorDescription::Partition PredictorDescription::getRandomPartition(std::mt19937& gen) const
{
  return type != CATEGORICAL ? getOrdinalPartition(gen) : getCategoricalPartition(gen);
}

void PredictorDescription::checkPartitionable() const
{
  // With fewer columns the categorical draw would never end.
  if (cols.size() < 2)
    throw std::invalid_argument("A predictor needs at least two columns to be partitioned; "
                                "this one has " +
                                std::to_string(cols.size()) + ".");
}

PredictorDescription::Partition
PredictorDescription::getCategoricalPartition(std::mt19937& gen) const
{
  checkPartitionable();
  Partition res;
  // Both sets start empty, so at least one attempt runs. With even draws an attempt over c columns
  // fails with a chance of 2 / 2^c: one half for two columns, one eighth for four.
  while (res.first.empty() || res.second.empty()) {
    res.first.clear();
    res.second.clear();
    for (int c : cols)
      (MathUtils::randInt(0, 1, gen) == 1 ? res.second : res.first).insert(c);
  }
  return res;
}

PredictorDescription::Partition PredictorDescription::getOrdinalPartition(std::mt19937& gen) const
{
  checkPartitionable();
  const int n = static_cast<int>(cols.size());
  // Ending at n - 1 keeps the second set non-empty. Columns {3, 5, 8} with k = 1 give {3} and {5,
  // 8}.
  const int k = MathUtils::randInt(1, n - 1, gen);
  auto cut = std::next(cols.begin(), k);
  return {std::set<int>(cols.begin(), cut), std::set<int>(cut, cols.end())};
}

void PredictorDescription::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, type);
  CrfUtils::saveColumns(out, cols);
}

void PredictorDescription::load(std::istream& in)
{
  type = static_cast<PredictorType>(BinIoUtils::readInt32(in));
  const std::set<int> loaded = CrfUtils::loadColumns(in);
  cols.insert(loaded.begin(), loaded.end());
}

} // namespace norvanta
