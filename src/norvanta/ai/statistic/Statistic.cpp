#include "norvanta/ai/statistic/Statistic.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/base/CallNames.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace norvanta {

Statistic::Statistic(const HeContext& he) : metadata(he), he(he) {}

Statistic::~Statistic() = default;

void Statistic::setMetadata(const AnalysisMetadata& newMetadata)
{
  verifyMetadata(newMetadata);
  metadata = newMetadata;
}

void Statistic::verifyMetadata(const AnalysisMetadata& newMetadata) const
{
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
  if (he.getTopChainIndex() < needed)
    throw std::invalid_argument(
        "Statistic \"" + getTypeName() + "\" needs a context of multiplicative depth " +
        std::to_string(needed) + " as configured, while this context's top chain index is " +
        std::to_string(he.getTopChainIndex()) + ": use a context of depth " +
        std::to_string(needed) + " or more");
}

void Statistic::addData(const CTileTensor& data) { Statistic::verifyData(data); }

void Statistic::verifyData(const CTileTensor& data) const
{
  if (metadata.getColumnNames().empty())
    throw std::runtime_error(
        callName("Statistic::setMetadata") + "() must be called before " +
        callName("Statistic::addData") + "().");
  if (data.getHeContext().getContextId() != he.getContextId())
    throw std::invalid_argument("Can't add data to statistic: the data belongs to context " +
                                std::to_string(data.getHeContext().getContextId()) +
                                ", while the statistic belongs to context " +
                                std::to_string(he.getContextId()));
  const int needed = getRequiredDepth(metadata.getColumnNames());
  if (!he.getAutomaticBootstrapping() && data.getChainIndex() < needed)
    throw std::invalid_argument("Can't add data to statistic \"" + getTypeName() +
                                "\": the data is at chain index " +
                                std::to_string(data.getChainIndex()) +
                                ", while the statistic spends a depth of " +
                                std::to_string(needed) + " on it");
  const TTShape& shape = data.getShape();
  if (shape.getNumDims() != 2)
    shape.reportError("Can't add data to statistic: 2D data is expected", -1);
  if (shape.getDim(1).getTileSize() != 1)
    shape.reportError(
        "Can't add data to statistic: the tile size of the second dimension is expcted to be 1",
        1);
  // Every kind reads one column per metadata column; checking here keeps a calculator
  // from changing some statistics before another one fails on the missing column.
  const size_t m = metadata.getColumnNames().size();
  if (static_cast<size_t>(shape.getDim(1).getOriginalSize()) < m)
    shape.reportError("Can't add data to statistic: the data has " +
                          std::to_string(shape.getDim(1).getOriginalSize()) +
                          " columns, while the metadata has " + std::to_string(m),
                      1);
  // The statistics divide by the metadata's row count: a chunk added twice, or one the
  // metadata does not describe, would leave every moment off by the rows it adds.
  const int64_t rows = shape.getDim(0).getOriginalSize();
  if (rowsAdded + rows > metadata.getNumRows())
    throw std::invalid_argument(
        "Can't add data to statistic \"" + getTypeName() + "\": the chunk's " +
        std::to_string(rows) + " rows would bring the rows added to " +
        std::to_string(rowsAdded + rows) + ", while the metadata counts " +
        std::to_string(metadata.getNumRows()) + " (" + std::to_string(rowsAdded) +
        " added before): add each chunk once, and give " + callName("setMetadata") +
        " the metadata of every chunk, merged with " + callName("AnalysisMetadata::add"));
}

void Statistic::countRows(const CTileTensor& data)
{
  rowsAdded += data.getShape().getDim(0).getOriginalSize();
}

void Statistic::init(const nlohmann::json&) {}

} // namespace norvanta
