#pragma once

#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <string>
#include <vector>

namespace norvanta {

class AnalysisDataPlain;
class HeContext;

/// One encrypted chunk of a data set with its metadata: the unit that a data owner
/// encrypts, saves and hands to the party that computes statistics. The data is a
/// [rows, columns] tile tensor of tile sizes [slot count, 1]: rows along the slots,
/// each column in tiles of its own.
class AnalysisData : public Saveable
{
public:
  /// An empty object: no names, an empty tensor, empty metadata.
  explicit AnalysisData(const HeContext& he);
  ~AnalysisData() override;

  /// Fills the object from plain data: metadata, names and the encrypted data at
  /// chainIndex (-1: the context's top chain index).
  /// @throws std::invalid_argument for an illegal chain index; NotEnoughMemory, as
  ///         StatisticMemory::verifyFits, naming the memory needed and available, when
  ///         the tiles of the columns would not fit (before any is made).
  void encodeEncrypt(const AnalysisDataPlain& data, int chainIndex = -1);

  const HeContext& getHeContext() const { return *he; }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const CTileTensor& getData() const { return data; }
  const AnalysisMetadata& getMetadata() const { return metadata; }

  /// The identity of the chunk held, which its metadata lists and which the metadata
  /// of the data set lists among its chunks.
  /// @throws std::invalid_argument when the object holds no chunk (neither encrypted nor
  ///         loaded), or its metadata lists more than one.
  const ChunkIdentity& getChunk() const;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "AnalysisData"; }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into locals and commits only after the last read.
  void loadImpl(std::istream& in) override;

private:
  const HeContext* he;
  std::vector<std::string> columnNames;
  CTileTensor data;
  AnalysisMetadata metadata;
};

} // namespace norvanta
