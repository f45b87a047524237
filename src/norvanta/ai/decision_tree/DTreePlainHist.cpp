/*
 * Counts tests in an ordered map and turns the frequent ones into short codes. Counting must end
 * before calcTop ranks the tests, since a later add changes the counts but leaves the codes as
 * they were; getCode then only looks codes up.
 */
#include "norvanta/ai/decision_tree/DTreePlainHist.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace norvanta {

DTreePlainHist::DTreePlainHist() = default;

DTreePlainHist::~DTreePlainHist() = default;

void DTreePlainHist::add(int featureIndex, double threshold)
{
  // A NaN key would break the ordering of the map.
  if (std::isnan(threshold))
    throw std::invalid_argument("DTreePlainHist::add: the threshold of feature " +
                                std::to_string(featureIndex) + " is NaN");
  ++counts[{featureIndex, threshold}];
}

void DTreePlainHist::calcTop(int n)
{
  using Test = std::pair<std::pair<int, double>, int>;
  std::vector<Test> byCount(counts.begin(), counts.end());
  // Stability keeps ties in the key order of the map that the list was copied from.
  std::stable_sort(byCount.begin(), byCount.end(),
                   [](const Test& a, const Test& b) { return a.second > b.second; });
  codes.clear();
  int saved = 0;
  for (int i = 0; i < n && i < static_cast<int>(byCount.size()); ++i) {
    // The list is in descending order, so from the first count of 1 on nothing is left to share.
    // Counts 4, 2 and 1 with n = 5 give N0 and N1, and saved becomes 3 + 1 = 4, as a shared test
    // is still computed once.
    if (byCount[i].second == 1)
      break;
    codes[byCount[i].first] = "N" + std::to_string(i);
    saved += byCount[i].second - 1;
  }
  if (verbose)
    std::cout << "DTreePlainHist: " << codes.size() << " shared tests save " << saved
              << " node comparisons" << std::endl;
}

std::string DTreePlainHist::getCode(int featureIndex, double threshold) const
{
  // NaN compares as neither smaller nor larger, so find could take it for another threshold of the
  // same feature.
  if (std::isnan(threshold))
    return "";
  auto it = codes.find({featureIndex, threshold});
  return it == codes.end() ? "" : it->second;
}

void DTreePlainHist::debugPrint(const std::string& title, Verbosity verbosity,
                                std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "Plain hist " << title << ": " << std::endl;
  for (const auto& [test, count] : counts)
    out << "Ind=" << test.first << ", threshold=" << test.second << " count=" << count
        << std::endl;
  out << "Codes:" << std::endl;
  for (const auto& [test, code] : codes)
    out << "Ind=" << test.first << ", threshold=" << test.second
        << " count=" << counts.at(test) << " code=" << code << std::endl;
}

} // namespace norvanta
