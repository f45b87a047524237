/*
 * Writes and reads one column's three tensors in one fixed order, lower edges, upper edges,
 * counts, which save and load must share.
 */
#include "norvanta/ai/statistic/HistogramBins.h"

namespace norvanta {

HistogramBins::HistogramBins(const HeContext& he) : lowerLimits(he), upperLimits(he), counts(he)
{}

HistogramBins::~HistogramBins() = default;

std::streamoff HistogramBins::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  lowerLimits.save(out);
  upperLimits.save(out);
  counts.save(out);
  return out.tellp() - start;
}

std::streamoff HistogramBins::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // A read that throws leaves before the moves below, so old edges never end up beside new counts.
  CTileTensor lower(lowerLimits.getHeContext());
  CTileTensor upper(lowerLimits.getHeContext());
  CTileTensor c(lowerLimits.getHeContext());
  lower.load(in);
  upper.load(in);
  c.load(in);
  lowerLimits = std::move(lower);
  upperLimits = std::move(upper);
  counts = std::move(c);
  return in.tellg() - start;
}

} // namespace norvanta
