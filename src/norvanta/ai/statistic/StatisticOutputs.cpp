/*
 * Keeps a list of statistic outputs that itself counts as one statistic output, so lists can hold
 * lists. Outputs enter through addOutput, which admits those of this list's own context, or
 * through loading, which replaces the whole list. Decoding and saving walk the list in insertion
 * order and delegate to each element. The saved form is a count followed by each output's own
 * saved form, and loading reads it back in that order.
 */
#include "norvanta/ai/statistic/StatisticOutputs.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace norvanta {

namespace {

// The initialiser runs for its side effect. The registered name is the same text that
// getClassNameImpl returns, so the two must change together.
const bool registeredStatisticOutputs =
    Saveable::registerLoader<StatisticOutputs>("StatisticOutputs");

} // namespace

StatisticOutputs::StatisticOutputs(const HeContext& he) : StatisticOutput(he) {}

StatisticOutputs::~StatisticOutputs() = default;

nlohmann::json StatisticOutputs::decryptDecode() const
{
  nlohmann::json res;
  // The first assignment turns the null value into an object. A nested list appears as one member,
  // "multiple_statistics", holding its own object.
  for (const auto& o : outputs)
    res[o->getStatisticType()] = o->decryptDecode();
  return res;
}

void StatisticOutputs::addOutput(const std::shared_ptr<StatisticOutput>& output)
{
  if (!output)
    throw std::invalid_argument("StatisticOutputs::addOutput: the output must not be null");
  if (output->getContextId() != getContextId())
    throw std::invalid_argument("StatisticOutputs::addOutput: the output belongs to context " +
                                std::to_string(output->getContextId()) +
                                ", while this belongs to context " +
                                std::to_string(getContextId()));
  // Ownership is shared, so a change made later through the caller's pointer shows here too.
  outputs.push_back(output);
}

void StatisticOutputs::saveImpl(std::ostream& out) const
{
  // The list's digest covers the outputs it holds: a digest of their own would gather
  // each in memory while it is written.
  const CoveredByOuterDigest covered;
  BinIoUtils::writeSizeT(out, outputs.size());
  for (const auto& o : outputs)
    o->save(out);
}

void StatisticOutputs::loadImpl(std::istream& in)
{
  // Nested lists load recursively; a bound on the depth keeps crafted input from
  // exhausting the stack.
  thread_local int depth = 0;
  // The outermost list sees 0 and the 64th nested one 63, which still passes; a 65th sees 64 and
  // is refused before the guard raises the counter.
  if (depth >= maxLoadDepth)
    throw std::runtime_error("StatisticOutputs::load failed: the saved lists are nested more "
                             "than " + std::to_string(maxLoadDepth) + " deep");
  struct DepthGuard
  {
    // A reference to the thread's counter, lowered on every exit. A load that throws therefore
    // leaves no depth behind for the next load on this thread.
    int& d;
    explicit DepthGuard(int& d) : d(d) { ++d; }
    ~DepthGuard() { --d; }
  } guard(depth);
  const CoveredByOuterDigest covered;
  const uint64_t n = BinIoUtils::readSizeTChecked(in, maxLoadCount);
  // Grown as outputs arrive rather than sized from n, so the stored count alone reserves no
  // memory.
  std::vector<std::shared_ptr<StatisticOutput>> loaded;
  for (uint64_t i = 0; i < n; ++i)
    loaded.push_back(loadStatisticOutput(he, in));
  outputs = std::move(loaded);
}

} // namespace norvanta
