/*
 * Does arithmetic on polynomials in one named source value, kept as a map from power to
 * coefficient: {1: 1.0} is the source itself and {0: c} a constant. Operations build a new state
 * and leave their operands unchanged. The binary ones first ask getBinaryOpSource which source the
 * result belongs to, and it throws when two non-constant states have different sources;
 * areDifferentBranches tests for that case without throwing. getCoeffs turns the map into a dense
 * vector.
 */
#include "norvanta/ai/nn/CoefficientsState.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"

#include <cmath>
#include <stdexcept>

namespace norvanta {

namespace {

// Powers are summed and multiplied in 64 bits and bounded before they become keys, so
// a long chain of squarings fails with a message instead of overflowing.
int32_t checkedPower(int64_t power)
{
  if (power < 0 || power > CoefficientsState::maxPower)
    throw std::runtime_error("Folding scalar arithmetic reached the power " +
                             std::to_string(power) + ", while at most " +
                             std::to_string(CoefficientsState::maxPower) + " is supported");
  return static_cast<int32_t>(power);
}

} // namespace

CoefficientsState CoefficientsState::getDefault(const std::string& source)
{
  return CoefficientsState({{1, 1.0}}, source);
}

CoefficientsState CoefficientsState::getConstant(const std::string& source, double value)
{
  return CoefficientsState({{0, value}}, source);
}

CoefficientsState CoefficientsState::getPow(const std::string& source, int32_t power)
{
  return CoefficientsState({{checkedPower(power), 1.0}}, source);
}

std::string CoefficientsState::getBinaryOpSource(const CoefficientsState& a,
                                                 const CoefficientsState& b)
{
  if (a.source == b.source)
    return a.source;
  bool aConst = a.isConstant();
  bool bConst = b.isConstant();
  // A constant does not depend on its source, so the other operand's name is kept. Between two
  // constants the first one's name wins.
  if (bConst && !aConst)
    return a.source;
  if (aConst && !bConst)
    return b.source;
  if (aConst && bConst)
    return a.source;
  throw std::runtime_error("Cannot perform binary operation between outputs " + a.source +
                           " and " + b.source);
}

bool CoefficientsState::areDifferentBranches(const CoefficientsState& a,
                                             const CoefficientsState& b)
{
  if (a.source == b.source || a.isConstant() || b.isConstant())
    return false;
  return true;
}

CoefficientsState CoefficientsState::add(const CoefficientsState& a, const CoefficientsState& b)
{
  CoefficientsState res(a.coefficients, getBinaryOpSource(a, b));
  for (const auto& [k, c] : b.coefficients)
    res.addOrAssign(k, c);
  return res;
}

CoefficientsState CoefficientsState::sub(const CoefficientsState& a, const CoefficientsState& b)
{
  CoefficientsState res(a.coefficients, getBinaryOpSource(a, b));
  for (const auto& [k, c] : b.coefficients)
    res.addOrAssign(k, -c);
  return res;
}

CoefficientsState CoefficientsState::multiply(const CoefficientsState& a,
                                              const CoefficientsState& b)
{
  CoefficientsState res({}, getBinaryOpSource(a, b));
  // Products that land on the same power add up: (x + 2)(x + 3) gives 1 at power 2, 3 + 2 = 5 at
  // power 1 and 6 at power 0.
  for (const auto& [i, c] : a.coefficients)
    for (const auto& [j, d] : b.coefficients)
      res.addOrAssign(checkedPower(static_cast<int64_t>(i) + j), c * d);
  return res;
}

CoefficientsState CoefficientsState::divide(const CoefficientsState& cs, double val)
{
  always_assert(!MathUtils::isEqual(val, 0));
  CoefficientsState res(cs.coefficients, cs.source);
  for (auto& term : res.coefficients)
    term.second /= val;
  return res;
}

CoefficientsState CoefficientsState::negate(const CoefficientsState& cs)
{
  CoefficientsState res(cs.coefficients, cs.source);
  for (auto& term : res.coefficients)
    term.second = -term.second;
  return res;
}

CoefficientsState CoefficientsState::pow(const CoefficientsState& cs, int32_t p)
{
  // Only a single term can be raised by scaling its power: 3x^2 with p = 2 becomes 9x^4. A
  // negative p passes for a constant, where 4 with p = -1 gives 0.25, but 2 * -1 = -2 is refused
  // by checkedPower.
  always_assert(cs.isMonomial());
  const auto& [k, c] = *cs.coefficients.begin();
  int32_t power = checkedPower(static_cast<int64_t>(k) * p);
  return CoefficientsState({{power, std::pow(c, static_cast<double>(p))}}, cs.source);
}

CoefficientsState CoefficientsState::inverse(const CoefficientsState& cs)
{
  // Only a constant has an inverse in this form, as 1/x is not a polynomial; readConstant asserts
  // that.
  double c = cs.readConstant();
  if (MathUtils::isEqual(c, 0))
    throw std::runtime_error("Cannot apply inverse on a scalar with zero value");
  return CoefficientsState({{0, 1.0 / c}}, cs.source);
}

bool CoefficientsState::isDefault() const
{
  // The coefficient is compared exactly, so a result that rounding left slightly off 1 is not the
  // default.
  return coefficients.size() == 1 && coefficients.begin()->first == 1 &&
         coefficients.begin()->second == 1.0;
}

bool CoefficientsState::isConstant() const
{
  return coefficients.size() == 1 && coefficients.begin()->first == 0;
}

double CoefficientsState::readConstant() const
{
  always_assert(isConstant());
  return coefficients.begin()->second;
}

std::vector<double> CoefficientsState::getCoeffs() const
{
  std::vector<double> res;
  if (coefficients.empty())
    return res;
  res.reserve(static_cast<size_t>(coefficients.rbegin()->first) + 1);
  // Relies on the map's ascending order. The position in the result is the power, with gaps filled
  // by zeros: {0: 2, 3: 5} becomes [2, 0, 0, 5].
  for (const auto& [k, c] : coefficients) {
    while (static_cast<int32_t>(res.size()) < k)
      res.push_back(0.0);
    res.push_back(c);
  }
  return res;
}

void CoefficientsState::addOrAssign(int32_t power, double value)
{
  // A missing power is created at 0 first, so one statement both inserts and accumulates. Terms
  // that cancel stay in the map with coefficient 0.
  coefficients[power] += value;
}

} // namespace norvanta
