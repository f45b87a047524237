#include "norvanta/ai/statistic/AnalysisData.h"

#include "norvanta/ai/statistic/AnalysisDataPlain.h"
#include "norvanta/ai/statistic/ColMetadata.h"
#include "norvanta/ai/statistic/StatisticMemory.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/math/DoubleTensor.h"

namespace norvanta {

namespace {

const bool registeredAnalysisData = Saveable::registerLoader<AnalysisData>("AnalysisData");

// The values, their rows filled up to a whole number of tiles with each column's mean.
// The statistics subtract the doubled mean of the whole data set from every slot, and
// what is left in a slot past the rows meets masks, whose zeros are rounded off by a
// share of about 1e-9 of it: for a column near 1e9 that share of 2e9 would pass its
// spread in every such slot, while the chunk's mean leaves there a difference of means.
DoubleTensor paddedWithMeans(const DoubleTensor& values, int slots)
{
  const int rows = values.getDimSize(0);
  const int cols = values.getDimSize(1);
  const int padded = (rows + slots - 1) / slots * slots;
  DoubleTensor res({padded, cols});
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r)
      res.at(r, c) = values.at(r, c);
    const double mean = ColMetadata::computeSum(values, c) / rows;
    for (int r = rows; r < padded; ++r)
      res.at(r, c) = mean;
  }
  return res;
}

} // namespace

AnalysisData::AnalysisData(const HeContext& he) : he(&he), data(he), metadata(he) {}

AnalysisData::~AnalysisData() = default;

void AnalysisData::encodeEncrypt(const AnalysisDataPlain& plain, int chainIndex)
{
  // Per column its data tiles and the four tiles of its metadata, held twice while the
  // metadata is copied in.
  const uint64_t m = plain.getColumnNames().size();
  const uint64_t rows = static_cast<uint64_t>(plain.getData().getDimSize(0));
  const uint64_t slots = static_cast<uint64_t>(he->slotCount());
  StatisticMemory::verifyFits(callName("AnalysisData::encodeEncrypt") + "()",
                              "the " + std::to_string(m) + " encrypted columns of " +
                                  std::to_string(rows) + " rows",
                              m * ((rows + slots - 1) / slots + 8), StatisticMemory::tileBytes(*he),
                              MemoryBudget::available(he->getLibraryName()));
  AnalysisMetadata newMetadata(*he);
  newMetadata.init(plain);
  CTileTensor newData(*he);
  TTEncoder(*he, NONE).encodeEncrypt(newData, TTShape({he->slotCount(), 1}),
                                     paddedWithMeans(plain.getData(), he->slotCount()),
                                     chainIndex);
  // The slots past the last row hold the means: unknown to the tile tensor.
  TTShape shape = newData.getShape();
  shape.setOriginalSizes({plain.getData().getDimSize(0), plain.getData().getDimSize(1)});
  shape.getDim(0).setUnusedSlotsUnknown();
  newData.internalChangeMetadata(shape);
  metadata = newMetadata;
  columnNames = plain.getColumnNames();
  data = std::move(newData);
}

const ChunkIdentity& AnalysisData::getChunk() const
{
  const std::vector<ChunkIdentity>& chunks = metadata.getChunks();
  if (chunks.size() != 1)
    throw std::invalid_argument(
        chunks.empty() ? "The AnalysisData holds no chunk: call " +
                             callName("AnalysisData::encodeEncrypt") + " or load one first"
                       : "The AnalysisData's metadata lists " + std::to_string(chunks.size()) +
                             " chunks, where the data of one chunk is held");
  return chunks.front();
}

int32_t AnalysisData::getContextId() const { return he->getContextId(); }

void AnalysisData::debugPrint(const std::string& title, Verbosity verbosity,
                              std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisData", title);
  out << std::endl;
  metadata.debugPrint("metadata", verbosity, out);
  data.debugPrint("data", verbosity, out);
}

void AnalysisData::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  metadata.save(out);
  data.save(out);
}

void AnalysisData::loadImpl(std::istream& in)
{
  std::vector<std::string> names = BinIoUtils::readStringVector(
      in, AnalysisMetadata::maxLoadNames, AnalysisMetadata::maxLoadNameLength);
  AnalysisMetadata newMetadata(*he);
  newMetadata.load(in);
  CTileTensor newData(*he);
  newData.load(in);
  columnNames = std::move(names);
  metadata = newMetadata;
  data = std::move(newData);
}

} // namespace norvanta
