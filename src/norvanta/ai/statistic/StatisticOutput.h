#pragma once

#include "norvanta/base/Saveable.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace norvanta {

class HeContext;

/// The rows that a statistic has taken in, against those that its metadata counts, and
/// the chunks it lists that were not added. The statistics divide by the metadata's row
/// count and centre on the means of every row, so their values hold only once every
/// chunk is in.
struct RowCounts
{
  /// Longest list of missing chunks accepted when loading.
  static constexpr int64_t maxLoadNamesLength = 4096;

  /// The metadata's row count.
  int64_t counted = 0;
  /// The rows of the chunks added so far.
  int64_t added = 0;
  /// The chunks that the metadata lists and that were not added ("chunk 2 of 2 (25
  /// rows, id 3fa2c4d1)", a few named and the rest counted); empty when every chunk is
  /// in.
  std::string missingChunks;

  /// Why statistics over these rows are withheld: "only 25 of the 50 rows that the
  /// metadata counts were added, missing chunk 2 of 2 (25 rows, id 3fa2c4d1): call
  /// add_data with the missing chunks before compute"; empty when every chunk is in.
  std::string missing() const;

  void save(std::ostream& out) const;
  /// @throws std::runtime_error naming `owner` and both counts for counts that no
  ///         statistic leaves (a negative count, rows added beyond those counted, rows
  ///         missing without a missing chunk or a missing chunk without missing rows);
  ///         the errors of the reads.
  static RowCounts load(std::istream& in, const std::string& owner);
};

/// Base of the encrypted results of the statistics: saved under its class name,
/// sent to the holder of the secret key, loaded there by class name and decrypted
/// into JSON, the remaining arithmetic done in plain doubles. Its body is saved with a
/// digest of its bytes (CheckedBody), so that a changed bit is refused rather than
/// decrypted into other figures.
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
  /// True, but for the outputs held in a StatisticOutputs while it saves or loads them:
  /// its own digest covers their bytes.
  bool checksItsBody() const override;

  /// False: an output saved without a digest is damaged, or of an earlier build whose
  /// outputs are not read.
  bool readsEarlierUncheckedBodies() const override { return false; }

  /// While it lives, the outputs saved or loaded on this thread are covered by the
  /// digest of the StatisticOutputs that holds them.
  class CoveredByOuterDigest
  {
  public:
    CoveredByOuterDigest();
    ~CoveredByOuterDigest();
    CoveredByOuterDigest(const CoveredByOuterDigest&) = delete;
    CoveredByOuterDigest& operator=(const CoveredByOuterDigest&) = delete;
  };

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
