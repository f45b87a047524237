#pragma once

#include "norvanta/ai/statistic/StatisticOutput.h"

#include <memory>
#include <vector>

namespace norvanta {

/// The outputs of several statistics run together by StatisticsCalculator.
class StatisticOutputs : public StatisticOutput
{
public:
  /// Largest number of outputs accepted when loading.
  static constexpr uint64_t maxLoadCount = 100000;
  /// Deepest nesting of saved lists accepted when loading.
  static constexpr int maxLoadDepth = 64;

  explicit StatisticOutputs(const HeContext& he);
  ~StatisticOutputs() override;

  std::string getClassNameImpl() const override { return "StatisticOutputs"; }
  std::string getStatisticType() const override { return "multiple_statistics"; }

  /// An object with one member per output, named by its statistic type (a later output
  /// of one type replaces an earlier one); null without outputs.
  nlohmann::json decryptDecode() const override;

  /// @throws std::invalid_argument for a null output or one of another context.
  void addOutput(const std::shared_ptr<StatisticOutput>& output);

  const std::vector<std::shared_ptr<StatisticOutput>>& getOutputs() const { return outputs; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into locals and commits only after the last read.
  /// @throws std::runtime_error for a count above maxLoadCount, lists nested deeper than
  ///         maxLoadDepth, an object that is not a statistic output, and the header
  ///         errors of Saveable::load.
  void loadImpl(std::istream& in) override;

private:
  std::vector<std::shared_ptr<StatisticOutput>> outputs;
};

} // namespace norvanta
