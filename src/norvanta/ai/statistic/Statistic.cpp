/*
 * Guards the intake of encrypted chunks that the statistic kinds share. Metadata comes first and
 * fixes the column order, the list of chunks and one "added" flag per chunk. Each chunk is then
 * checked against it before its tensor is handed to the kind's own addData. The kind reports back
 * through countRows, which learns the chunk from chunkBeingAdded, a field that is set only while
 * that hand-over runs. rowCounts turns the flags into a description of what is still missing.
 */
#include "norvanta/ai/statistic/Statistic.h"

#include "norvanta/ai/statistic/AnalysisData.h"
#include "norvanta/ai/statistic/StatisticSettings.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/base/CallNames.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace norvanta {

// Both initialisers read the parameter `he`, which hides the member of that name; metadata is
// declared first and so is built before the member reference is bound.
Statistic::Statistic(const HeContext& he) : metadata(he), he(he) {}

Statistic::~Statistic() = default;

void Statistic::setMetadata(const AnalysisMetadata& newMetadata)
{
  // The call is virtual, so a kind's own checks run too, and it precedes both assignments so that
  // refused metadata leaves the statistic as it was.
  verifyMetadata(newMetadata);
  metadata = newMetadata;
  // Flags share their index with metadata.getChunks(), the place that findChunk returns; three
  // listed chunks start as three false flags.
  chunksAdded.assign(metadata.getChunks().size(), false);
}

void Statistic::verifyMetadata(const AnalysisMetadata& newMetadata) const
{
  // Stored column names are the mark of accepted metadata, so metadata without columns does not
  // count as set and can still be replaced.
  if (!metadata.getColumnNames().empty())
    throw std::runtime_error(callName("Statistic::setMetadata") + "() may only be called once.");
  metadata.verifySameContextId(newMetadata);
  verifyContextDepth(newMetadata.getColumnNames());
}

void Statistic::verifyContextDepth(const std::vector<std::string>& columns) const
{
  // A context that bootstraps by itself renews the chain inside the sign steps.
  if (he.getAutomaticBootstrapping())
    return;
  const int needed = getRequiredDepth(columns);
  // Equality passes: with a needed depth of 8, a top chain index of 8 is accepted and 7 is
  // refused.
  if (he.getTopChainIndex() < needed)
    throw std::invalid_argument(
        "Statistic \"" + getTypeName() + "\" needs a context of multiplicative depth " +
        std::to_string(needed) + " as configured, while this context's top chain index is " +
        std::to_string(he.getTopChainIndex()) + ": use a context of depth " +
        std::to_string(needed) + " or more");
}

namespace {

void verifySameContext(int32_t dataContext, int32_t ownContext)
{
  if (dataContext != ownContext)
    throw std::invalid_argument("Can't add data to statistic: the data belongs to context " +
                                std::to_string(dataContext) +
                                ", while the statistic belongs to context " +
                                std::to_string(ownContext));
}

} // namespace

void Statistic::addData(const AnalysisData& chunk)
{
  // Runs every check before any state changes, so a refused chunk can be corrected and added
  // again.
  const int place = verifyChunk(chunk);
  // The destructor puts chunkBeingAdded back to -1 on a normal return and when the kind throws; a
  // stale place would let a later countRows flag a chunk that never went in.
  struct Between
  {
    int& place;
    ~Between() { place = -1; }
  } between{chunkBeingAdded};
  chunkBeingAdded = place;
  addData(chunk.getData());
}

int Statistic::verifyChunk(const AnalysisData& chunk) const
{
  if (metadata.getColumnNames().empty())
    throw std::runtime_error(
        callName("Statistic::setMetadata") + "() must be called before " +
        callName("Statistic::addData") + "().");
  verifySameContext(chunk.getContextId(), he.getContextId());
  const ChunkIdentity& identity = chunk.getChunk();
  const std::string refusal = "Can't add data to statistic \"" + getTypeName() + "\": ";
  const std::string theChunk = "the chunk (" + identity.describe() + ")";
  // The lists are compared in order, so columns (a, b) are refused against (b, a). verifyData sees
  // only the number of columns and would let such a swap through.
  if (chunk.getColumnNames() != metadata.getColumnNames())
    throw std::invalid_argument(refusal + theChunk + " has the columns " +
                                shortList(chunk.getColumnNames()) + ", while the metadata's are " +
                                shortList(metadata.getColumnNames()) +
                                ": add the chunks that the metadata describes, whose columns "
                                "stand in its order");
  const int place = metadata.findChunk(identity);
  if (place < 0)
    throw std::invalid_argument(
        refusal + theChunk + " is none of the " + std::to_string(metadata.getChunks().size()) +
        " chunks that the metadata lists: give " + callName("setMetadata") +
        " the metadata of every chunk to be added, merged with " +
        callName("AnalysisMetadata::add"));
  // The flag is set by countRows, not here, so a chunk whose addition failed midway is not taken
  // for a duplicate.
  if (chunksAdded.at(place))
    throw std::invalid_argument(refusal + metadata.describeChunk(place) +
                                " was added before: add each chunk once");
  verifyData(chunk.getData());
  const int64_t rows = chunk.getData().getShape().getDim(0).getOriginalSize();
  // Three counts must agree: the chunk's identity, the metadata's entry and the tensor itself. An
  // identity and entry of 25 rows with a tensor of 30 is refused, which keeps rowsAdded in step
  // with the metadata's total.
  if (identity.rows != metadata.getChunks()[place].rows || rows != identity.rows)
    throw std::invalid_argument(refusal + theChunk + " holds " + std::to_string(rows) +
                                " rows of data, while the metadata lists it as " +
                                metadata.describeChunk(place));
  return place;
}

// The qualified name bypasses virtual dispatch, so only the base checks run here, even for a kind
// that overrides verifyData.
void Statistic::addData(const CTileTensor& data) { Statistic::verifyData(data); }

void Statistic::verifyData(const CTileTensor& data) const
{
  if (metadata.getColumnNames().empty())
    throw std::runtime_error(
        callName("Statistic::setMetadata") + "() must be called before " +
        callName("Statistic::addData") + "().");
  verifySameContext(data.getHeContext().getContextId(), he.getContextId());
  const int needed = getRequiredDepth(metadata.getColumnNames());
  // Each level of depth uses up one chain index, so data at index 5 cannot carry a computation of
  // depth 6 unless the context bootstraps by itself.
  if (!he.getAutomaticBootstrapping() && data.getChainIndex() < needed)
    throw std::invalid_argument("Can't add data to statistic \"" + getTypeName() +
                                "\": the data is at chain index " +
                                std::to_string(data.getChainIndex()) +
                                ", while the statistic spends a depth of " +
                                std::to_string(needed) + " on it");
  const TTShape& shape = data.getShape();
  if (shape.getNumDims() != 2)
    shape.reportError("Can't add data to statistic: 2D data is expected", -1);
  // A tile size of 1 in the second dimension means that no tile mixes values of two columns.
  if (shape.getDim(1).getTileSize() != 1)
    shape.reportError(
        "Can't add data to statistic: the tile size of the second dimension is expcted to be 1",
        1);
  // Every kind reads one column per metadata column; checking here keeps a calculator
  // from changing some statistics before another one fails on the missing column.
  const size_t m = metadata.getColumnNames().size();
  // Surplus columns pass this check; only a shortage is refused.
  if (static_cast<size_t>(shape.getDim(1).getOriginalSize()) < m)
    shape.reportError("Can't add data to statistic: the data has " +
                          std::to_string(shape.getDim(1).getOriginalSize()) +
                          " columns, while the metadata has " + std::to_string(m),
                      1);
}

void Statistic::countRows(const CTileTensor& data)
{
  // Adds the original size, which leaves out the padding of partly filled tiles. Without a chunk
  // in progress the rows are counted but no flag is set.
  rowsAdded += data.getShape().getDim(0).getOriginalSize();
  if (chunkBeingAdded >= 0)
    chunksAdded.at(chunkBeingAdded) = true;
}

RowCounts Statistic::rowCounts() const
{
  RowCounts res;
  res.counted = metadata.getNumRows();
  res.added = rowsAdded;
  int named = 0, unnamed = 0;
  for (size_t i = 0; i < chunksAdded.size(); ++i) {
    if (chunksAdded[i])
      continue;
    // Past the limit the loop goes on only to count: with 8 chunks missing, five are named and the
    // text ends in " and 3 more chunks".
    if (named == MAX_NAMED_CHUNKS) {
      ++unnamed;
      continue;
    }
    res.missingChunks += (named ? ", " : "") + metadata.describeChunk(static_cast<int>(i));
    ++named;
  }
  if (unnamed > 0)
    res.missingChunks +=
        " and " + std::to_string(unnamed) + (unnamed == 1 ? " more chunk" : " more chunks");
  return res;
}

void Statistic::init(const nlohmann::json&) {}

} // namespace norvanta
