/*
 * Carries the row bookkeeping of a statistic's result, its loading by class name and the texts
 * that explain why a result is withheld. RowCounts travels with a saved output and is checked for
 * consistency when read back. A per-thread counter tells an output whether an enclosing object
 * already covers its bytes with a digest.
 */
#include "norvanta/ai/statistic/StatisticOutput.h"

#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/hebase/HeContext.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace norvanta {

// Emptiness of missingChunks alone decides the answer, not a comparison of the two counts; load
// refuses input in which the two disagree.
std::string RowCounts::missing() const
{
  if (missingChunks.empty())
    return "";
  return "only " + std::to_string(added) + " of the " + std::to_string(counted) +
         " rows that the metadata counts were added, missing " + missingChunks + ": call " +
         callName("addData") + " with the missing chunks before " + callName("compute");
}

// The order of the fields is the saved format: load must read them in the same sequence.
void RowCounts::save(std::ostream& out) const
{
  BinIoUtils::writeInt64(out, counted);
  BinIoUtils::writeInt64(out, added);
  BinIoUtils::writeString(out, missingChunks);
}

// The final comparison refuses counts and names that contradict each other: 25 of 50 rows with no
// missing chunk gives true == true, and 50 of 50 with a named chunk gives false == false. 25 of 50
// with a named chunk passes.
RowCounts RowCounts::load(std::istream& in, const std::string& owner)
{
  RowCounts rows;
  rows.counted = BinIoUtils::readInt64(in);
  rows.added = BinIoUtils::readInt64(in);
  rows.missingChunks = BinIoUtils::readString(in, maxLoadNamesLength);
  // Every chunk holds rows, and the chunks' rows add up to the metadata's.
  if (rows.added < 0 || rows.added > rows.counted ||
      (rows.added < rows.counted) == rows.missingChunks.empty())
    throw std::runtime_error(owner + "::loadImpl: the saved output counts " +
                             std::to_string(rows.added) + " rows added of the " +
                             std::to_string(rows.counted) + " that its metadata counts, " +
                             (rows.missingChunks.empty()
                                  ? std::string("missing no chunk")
                                  : "missing " + rows.missingChunks) +
                             ", which no statistic leaves");
  return rows;
}

namespace {

// StatisticOutputs being saved or loaded on this thread.
thread_local int outerDigests = 0;

} // namespace

// A counter rather than a flag, so that when guards nest, the end of the inner one does not switch
// the body checks back on while the outer one lives.
StatisticOutput::CoveredByOuterDigest::CoveredByOuterDigest() { ++outerDigests; }

StatisticOutput::CoveredByOuterDigest::~CoveredByOuterDigest() { --outerDigests; }

// The counter is thread_local, so an output saved on another thread meanwhile keeps its own
// digest.
bool StatisticOutput::checksItsBody() const { return outerDigests == 0; }

StatisticOutput::StatisticOutput(const HeContext& he) : he(he) {}

StatisticOutput::~StatisticOutput() = default;

int32_t StatisticOutput::getContextId() const { return he.getContextId(); }

// An empty name selects the text for a statistic without columns, which needs metadata before
// data; a named column implies metadata, so only the data call is asked for.
std::string StatisticOutput::noDataReason(const std::string& column)
{
  const std::string before = " with the encrypted data before " + callName("compute");
  if (column.empty())
    return "the statistic has received no data: call " + callName("setMetadata") + " and then " +
           callName("addData") + before;
  return "column " + column + " has received no data yet: call " + callName("addData") + before;
}

// The class name comes from the virtual getClassNameImpl, so the message names the concrete
// output.
std::string StatisticOutput::noDataRefusal(const std::string& column) const
{
  return callName(getClassNameImpl() + "::decryptDecode") + "() failed: " + noDataReason(column);
}

std::shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<StatisticOutput>(he, in, "StatisticOutput");
}

std::shared_ptr<StatisticOutput> loadStatisticOutputFromFile(const HeContext& he,
                                                             const std::string& fileName)
{
  // The lambda captures by reference, which holds because it is used within this call.
  return FileUtils::loadWholeFile(fileName, "statistic output",
                                  [&](std::istream& in) { return loadStatisticOutput(he, in); });
}

} // namespace norvanta
