/*
 * Turns the number arrays of a JSON tree model into doubles and 32-bit integers, and checks that a
 * tree's node arrays describe one tree rooted at node 0. The functions are static and share no
 * state. validateTree works on integer arrays, so it comes after reading and conversion, and
 * before anything follows a child index. The first problem found ends the work with an exception.
 */
#include "norvanta/ai/decision_tree/DTreeFileReader.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/JsonWrapper.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

[[noreturn]] void refuse(const std::string& tree, size_t node, const std::string& what)
{
  throw std::invalid_argument(tree + ", node " + std::to_string(node) + ": " + what);
}

} // namespace

std::vector<double> DTreeFileReader::readNumbers(const JsonSubtree& node, const std::string& key,
                                                 const std::string& where)
{
  const std::vector<JsonSubtree> entries = node.getArrayChild(key);
  std::vector<double> res;
  res.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].doesDoubleExist(""))
      throw std::invalid_argument(where + ": entry " + std::to_string(i) + " of \"" + key +
                                  "\" is not a number");
    res.push_back(entries[i].getDouble(""));
  }
  return res;
}

int DTreeFileReader::toIntChecked(double v, const std::string& what)
{
  const double eps = 1e-6;
  // NaN fails both comparisons and so counts as out of range. The final cast therefore only sees
  // values that fit.
  const bool inRange = v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  const double res = inRange ? std::round(v) : 0;
  if (!inRange || !(std::fabs(v - res) < eps)) {
    std::ostringstream text;
    // With the default six digits, a refused 3.000002 would be reported as 3.
    text.precision(17);
    text << what << " is " << v << ", not an integer of 32 bits";
    throw std::invalid_argument(text.str());
  }
  return static_cast<int>(res);
}

void DTreeFileReader::validateTree(const std::string& tree, const std::vector<int>& left,
                                   const std::vector<int>& right, const std::vector<int>& features,
                                   size_t numValues, int numFeatures)
{
  const size_t n = left.size();
  if (n == 0)
    throw std::invalid_argument(tree + ": the tree has no node");
  if (right.size() != n || features.size() != n || numValues != n)
    throw std::invalid_argument(tree + ": node arrays of different lengths (" + std::to_string(n) +
                                ", " + std::to_string(right.size()) + ", " +
                                std::to_string(features.size()) + ", " + std::to_string(numValues) +
                                ")");
  // Counts how often each node is named as a child; leaves are skipped, so their right child and
  // feature are not looked at.
  std::vector<int> parents(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (left[i] < 0)
      continue;
    for (int child : {left[i], right[i]}) {
      // Children must come after their parent, which rules out cycles. The signed comparison also
      // catches a negative right child before it is used as an index.
      if (child <= static_cast<int64_t>(i) || child >= static_cast<int64_t>(n))
        refuse(tree, i, "child " + std::to_string(child) + " is outside (" + std::to_string(i) +
                            ", " + std::to_string(n) + ")");
      ++parents[static_cast<size_t>(child)];
    }
    if (features[i] < 0 || features[i] >= numFeatures)
      refuse(tree, i, "feature " + std::to_string(features[i]) + " is outside [0, " +
                          std::to_string(numFeatures) + ")");
  }
  // With one parent each, and that parent at a lower index, following parents upward from a node
  // ends at node 0, so nothing is unreachable. Left {1, -1, -1} and right {2, -1, -1} pass; naming
  // node 1 as both children gives it two parents and is refused.
  for (size_t i = 1; i < n; ++i)
    if (parents[i] != 1)
      refuse(tree, i, "the node is the child of " + std::to_string(parents[i]) +
                          " inner nodes instead of one");
}

} // namespace norvanta
