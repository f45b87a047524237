/*
 * Converts two logistic-regression enumerations to and from their text names by linear search of
 * one constant table per enumeration. The public methods only choose the table, and for errors the
 * type's name; the two templates do the search.
 */
#include "norvanta/ai/LRTypeNames.h"

#include <stdexcept>
#include <utility>

namespace norvanta {

namespace {

// Rows in search order; the first row is the fallback of a name outside the table.
const std::pair<LRActivationType, const char*> activationRows[] = {
    {LR_NO_ACTIVATION, "none"},
    {LR_SIGN_ACTIVATION, "sign"},
    {LR_SIGMOID_POLY_3_APPROXIMATION, "sigmoid_poly_3_approximation"},
    {LR_SIGMOID_POLY_7_APPROXIMATION, "sigmoid_poly_7_approximation"},
    {LR_SIGMOID_POLY_9_APPROXIMATION, "sigmoid_poly_9_approximation"},
};

// The unknown row must stay first, because valueOf returns row 0 when nothing matches: "poisson"
// reads as LR_UNKNOWN_DISTRIBUTION.
const std::pair<LRDistribution, const char*> distributionRows[] = {
    {LR_UNKNOWN_DISTRIBUTION, "unknown"},
    {LR_UNIFORM_DISTRIBUTION, "uniform"},
    {LR_NORMAL_DISTRIBUTION, "normal"},
};

// N is deduced from the table, so a new row needs no count changed here. An enumerator without a
// row ends in the throw.
template <typename E, size_t N>
std::string nameOf(const std::pair<E, const char*> (&rows)[N], E value, const char* typeName)
{
  for (const auto& row : rows)
    if (row.first == value)
      return row.second;
  throw std::invalid_argument(std::string("Unknown ") + typeName + " value " +
                              std::to_string(static_cast<int32_t>(value)));
}

// The match is exact, case included: "Sign" gives LR_NO_ACTIVATION with no error, just as "none"
// does.
template <typename E, size_t N>
E valueOf(const std::pair<E, const char*> (&rows)[N], const std::string& name)
{
  for (const auto& row : rows)
    if (name == row.second)
      return row.first;
  return rows[0].first;
}

} // namespace

std::string LRTypeNames::activationToString(LRActivationType value)
{
  return nameOf(activationRows, value, "LRActivationType");
}

LRActivationType LRTypeNames::activationFromString(const std::string& name)
{
  return valueOf(activationRows, name);
}

std::string LRTypeNames::distributionToString(LRDistribution value)
{
  return nameOf(distributionRows, value, "LRDistribution");
}

LRDistribution LRTypeNames::distributionFromString(const std::string& name)
{
  return valueOf(distributionRows, name);
}

} // namespace norvanta
