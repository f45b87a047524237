#pragma once

#include <memory>
#include <vector>

namespace norvanta {

class HeContext;
class AbstractCiphertext;

/// The backend interface for evaluating functions natively on backend ciphertexts.
/// No backend implements it yet, so both operations fail.
class AbstractFunctionEvaluator
{
public:
  /// An evaluator over `he` (the context is not kept).
  explicit AbstractFunctionEvaluator(const HeContext& he);
  virtual ~AbstractFunctionEvaluator();

  /// Raises `c` to the n-th power in place.
  /// @throws std::runtime_error "not implemented" unless a backend provides it.
  virtual void powerInPlace(AbstractCiphertext& c, int n) const;

  /// Writes the product of `cs` into `res`.
  /// @throws std::runtime_error "not implemented" unless a backend provides it.
  virtual void totalProduct(AbstractCiphertext& res,
                            const std::vector<std::shared_ptr<AbstractCiphertext>>& cs) const;
};

} // namespace norvanta
