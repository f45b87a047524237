#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace norvanta {

class PlainModel;

/// The seven plain model families, in the fixed order in which discovery tries them.
enum class PlainModelFamily : int
{
  ARIMA = 0,
  DTREE = 1,
  KMEANS = 2,
  XGBOOST = 3,
  NEURAL_NET = 4,
  LOGISTIC_REGRESSION = 5,
  AML = 6,
};

/// The ordered registry of plain model families that discovery tries: one position per
/// family, which the family fills with a factory of empty, not initialised models
/// (usually from a static initialiser of its own unit). Safe to use from any thread.
class PlainModelRegistry
{
public:
  using Factory = std::function<std::shared_ptr<PlainModel>()>;

  static constexpr int NUM_FAMILIES = 7;

  PlainModelRegistry() = delete;

  /// Fills the family's position (an empty factory clears it) and returns the factory
  /// it held before, empty when there was none.
  /// @throws std::invalid_argument for a family outside the seven.
  static Factory setFactory(PlainModelFamily family, Factory factory);

  /// A fresh prototype from each filled position, in registry order.
  static std::vector<std::shared_ptr<PlainModel>> createPrototypes();
};

} // namespace norvanta
