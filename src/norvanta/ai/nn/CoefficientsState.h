#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace norvanta {

/// A polynomial p(s) = sum of c_k * s^k in the values of one connection s of an
/// imported graph, into which scalar arithmetic is folded until a layer needs it as a
/// node. Zero coefficients are kept: x + 0 is {0: 0, 1: 1}, not the identity.
class CoefficientsState
{
public:
  /// The highest power a folded polynomial may reach. A polynomial node refuses more
  /// coefficients than this anyway, and the dense coefficient list of a higher power
  /// would not fit in memory.
  static constexpr int32_t maxPower = 99999;

  CoefficientsState() = default;

  /// {1: 1.0} on source.
  static CoefficientsState getDefault(const std::string& source);
  /// {0: value} on source.
  static CoefficientsState getConstant(const std::string& source, double value);
  /// {power: 1.0} on source. @throws std::runtime_error for a power outside 0 to maxPower.
  static CoefficientsState getPow(const std::string& source, int32_t power);

  /// a + b, a - b, a * b, on the source getBinaryOpSource gives.
  /// @throws std::runtime_error "Cannot perform binary operation between outputs <a> and
  ///         <b>" for two non-constant states of different sources; multiply also when a
  ///         resulting power exceeds maxPower.
  static CoefficientsState add(const CoefficientsState& a, const CoefficientsState& b);
  static CoefficientsState sub(const CoefficientsState& a, const CoefficientsState& b);
  static CoefficientsState multiply(const CoefficientsState& a, const CoefficientsState& b);
  /// Every coefficient divided by val. @throws assert_error when val is within 1e-10 of 0.
  static CoefficientsState divide(const CoefficientsState& cs, double val);
  /// Every coefficient negated.
  static CoefficientsState negate(const CoefficientsState& cs);
  /// The monomial (k, c) becomes (p * k, c^p).
  /// @throws assert_error "cs.isMonomial()"; std::runtime_error for a negative p or a
  ///         resulting power above maxPower.
  static CoefficientsState pow(const CoefficientsState& cs, int32_t p);
  /// {0: 1/c} for the constant {0: c}.
  /// @throws assert_error "isConstant()"; std::runtime_error "Cannot apply inverse on a
  ///         scalar with zero value" when c is within 1e-10 of 0.
  static CoefficientsState inverse(const CoefficientsState& cs);

  /// a's source when both are equal; otherwise the source of the one that is not a
  /// constant (a's when both are constants).
  /// @throws std::runtime_error when the sources differ and neither is a constant.
  static std::string getBinaryOpSource(const CoefficientsState& a, const CoefficientsState& b);
  /// The two are functions of different connections (neither being a constant).
  static bool areDifferentBranches(const CoefficientsState& a, const CoefficientsState& b);

  /// Exactly the term 1: 1.0 (compared exactly).
  bool isDefault() const;
  bool isConstant() const;
  bool isMonomial() const { return coefficients.size() == 1; }
  bool isEmpty() const { return coefficients.empty(); }
  /// @throws assert_error "isConstant()".
  double readConstant() const;
  std::string getSource() const { return source; }
  /// Dense coefficients, index = power, missing powers 0.0; empty for an empty state.
  std::vector<double> getCoeffs() const;
  /// Adds value to the coefficient of power, inserting the term when absent.
  void addOrAssign(int32_t power, double value);

  const std::map<int32_t, double>& getTerms() const { return coefficients; }

private:
  CoefficientsState(std::map<int32_t, double> terms, std::string src)
      : coefficients(std::move(terms)), source(std::move(src))
  {}

  std::map<int32_t, double> coefficients;
  std::string source;
};

} // namespace norvanta
