#pragma once

#include <memory>
#include <vector>

namespace norvanta {

class HeContext;
class CTile;
class AbstractFunctionEvaluator;

/// Evaluates functions natively on ciphertext tiles through the context's function
/// evaluator.
class NativeFunctionEvaluator
{
public:
  /// An evaluator over the function evaluator of `he`.
  explicit NativeFunctionEvaluator(HeContext& he);
  ~NativeFunctionEvaluator();

  /// Raises `c` to the n-th power in place.
  /// @throws std::runtime_error unless the backend provides it.
  void powerInPlace(CTile& c, int n) const;

  /// Writes the product of the tiles `cs` into `res`.
  /// @throws std::runtime_error unless the backend provides it.
  void totalProduct(CTile& res, const std::vector<CTile>& cs) const;

  /// The context this evaluator works in.
  const HeContext& getHeContext() const { return he; }

private:
  const HeContext& he;
  std::shared_ptr<AbstractFunctionEvaluator> impl;
};

} // namespace norvanta
