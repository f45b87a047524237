#pragma once

#include "norvanta/base/Saveable.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace norvanta {

class HeContext;

/// Base of the encrypted results of the statistics: saved under its class name,
/// sent to the holder of the secret key, loaded there by class name and decrypted
/// into JSON, the remaining arithmetic done in plain doubles.
class StatisticOutput : public Saveable
{
public:
  explicit StatisticOutput(const HeContext& he);
  ~StatisticOutput() override;

  int32_t getContextId() const override;
  const HeContext& getHeContext() const { return he; }

  /// The statistic's type name: "heatmap", "histogram", "simpleStats" or
  /// "multiple_statistics".
  virtual std::string getStatisticType() const = 0;

  /// Decrypts the output with the context's secret key into its JSON description.
  virtual nlohmann::json decryptDecode() const = 0;

protected:
  /// Why an output that has received no data decrypts to nothing, naming the calls that
  /// give it some: without `column` (no columns), set_metadata and add_data; with it,
  /// add_data.
  static std::string noDataReason(const std::string& column);

  /// "<Class>.decrypt_decode() failed: " followed by noDataReason(column).
  std::string noDataRefusal(const std::string& column) const;

  const HeContext& he;
};

/// Loads one saved statistic output of any kind by its class name.
/// @throws std::runtime_error "Expected input to contain an object of type
///         StatisticOutput. Instead found <class>" for another saved object, and the
///         header and registry errors of Saveable::load.
std::shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he, std::istream& in);

/// As loadStatisticOutput, from a file.
std::shared_ptr<StatisticOutput> loadStatisticOutputFromFile(const HeContext& he,
                                                             const std::string& fileName);

} // namespace norvanta
