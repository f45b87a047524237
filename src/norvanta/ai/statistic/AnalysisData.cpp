#include "norvanta/ai/statistic/AnalysisData.h"

#include "norvanta/ai/statistic/AnalysisDataPlain.h"
#include "norvanta/ai/statistic/StatisticMemory.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/base/CallNames.h"

namespace norvanta {

namespace {

const bool registeredAnalysisData = Saveable::registerLoader<AnalysisData>("AnalysisData");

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
                              m * ((rows + slots - 1) / slots + 8),
                              StatisticMemory::tileBytes(*he));
  AnalysisMetadata newMetadata(*he);
  newMetadata.init(plain);
  CTileTensor newData(*he);
  TTEncoder(*he, NONE).encodeEncrypt(newData, TTShape({he->slotCount(), 1}), plain.getData(),
                                     chainIndex);
  metadata = newMetadata;
  columnNames = plain.getColumnNames();
  data = std::move(newData);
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
