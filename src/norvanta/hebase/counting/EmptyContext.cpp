/*
 * Implements a context that creates counting objects instead of encrypted ones and answers size
 * and depth questions from its configuration and a table of measures. Its ciphertexts call back
 * into it for size estimates and, on a chain index change, for the abort test. An optional
 * threshold decides when that test raises the abort flag, so a run that sinks too deep can be
 * noticed. Key storage, context serialization and the signature throw, as there is no real context
 * behind them.
 */
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/counting/EmptyCiphertext.h"
#include "norvanta/hebase/counting/EmptyEncoder.h"
#include "norvanta/hebase/counting/EmptyPlaintext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/hebase/counting/TrackingBootstrapEvaluator.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

namespace {
// How far below the top chain index an armed dry run aborts.
constexpr int ABORT_DEPTH = 50;
} // namespace

EmptyContext::EmptyContext()
{
  traits.setSupportsComplexNumbers(true);
  traits.setIsDebugEmpty(true);
  traits.setSupportsCKKSBootstrapping(true);
  // EmptyCiphertext checks for room to rescale only while this trait is set.
  traits.setSupportsExplicitChainIndices(true);
}

EmptyContext::~EmptyContext() = default;

void EmptyContext::initImpl(const HeConfigRequirement& req)
{
  // Checked first, so an unsuitable requirement is refused before the base class initializes from
  // it.
  validateSimulatable(req, "EmptyContext");
  HeContext::initImpl(req);
  if (req.bootstrappable)
    initBootstrap();
}

bool EmptyContext::isConfigRequirementFeasible(const HeConfigRequirement&) const
{
  throw std::runtime_error("Not implemented");
}

std::shared_ptr<AbstractCiphertext> EmptyContext::createAbstractCipher() const
{
  return std::make_shared<EmptyCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> EmptyContext::createAbstractPlain() const
{
  return std::make_shared<EmptyPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> EmptyContext::getEncoder() const
{
  return std::make_shared<EmptyEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
EmptyContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return std::make_shared<TrackingBootstrapEvaluator>(*this, config);
}

int EmptyContext::slotCount() const
{
  return heConfigRequirement.numSlots;
}

int64_t EmptyContext::getEstimatedObjectSize(ObjectType type, int chainIndex) const
{
  // The measures are looked up at a shifted index: with an offset of 2, chain index 10 reads the
  // entry for 8. A missing entry surfaces as std::out_of_range, which EmptyCiphertext catches.
  return RunStats::getObjectSize(estimatedMeasuresRef(), type, chainIndex - chainIndexOffset,
                                 slotCount());
}

int EmptyContext::getTopChainIndex() const
{
  return heConfigRequirement.multiplicationDepth;
}

void EmptyContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
}

void EmptyContext::saveSecretKey(std::ostream&, bool)
{
  throw std::runtime_error("Not implemented");
}

void EmptyContext::loadSecretKey(std::istream&, bool)
{
  throw std::runtime_error("Not implemented");
}

std::string EmptyContext::getLibraryName() const
{
  return EMPTY_LIBRARY_NAME;
}

std::string EmptyContext::getSchemeName() const
{
  return EMPTY_SCHEME_NAME;
}

std::string EmptyContext::getSignature() const
{
  throw std::runtime_error("Not implemented");
}

bool EmptyContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

void EmptyContext::saveImpl(std::ostream&, const PublicFunctions&) const
{
  throw std::runtime_error("Not implemented");
}

void EmptyContext::loadImpl(std::istream&)
{
  throw std::runtime_error("Not implemented");
}

void EmptyContext::imitateTraits(const HeTraits& other)
{
  TrackingContext::imitateTraits(other);
  // Set again after the base call, which may have copied other values. followAbortBehaviour relies
  // on the first trait before its cast, and scale reporting stays off because an empty
  // ciphertext's scale is a constant 1.0.
  traits.setIsDebugEmpty(true);
  traits.setSupportsScaleReporting(false);
}

void EmptyContext::trackLiveTiles()
{
  validateInit();
  const std::map<std::string, int64_t>& measures = estimatedMeasuresRef();
  std::vector<int64_t> sizes[2];
  const ObjectType types[2] = {OBJ_CTILE, OBJ_PTILE};
  for (int k = 0; k < 2; ++k)
    for (int c = 0; c <= RunStats::MAX_CHAIN_INDEX; ++c) {
      // -1 marks an index without a measure. An entry is pushed even then, so that the position in
      // the vector equals the chain index; the lookup here does not apply chainIndexOffset.
      int64_t s = -1;
      try {
        s = RunStats::getObjectSize(measures, types[k], c, slotCount());
      } catch (const std::out_of_range&) {
      }
      sizes[k].push_back(s);
    }
  const int top = getTopChainIndex();
  // With automatic bootstrapping both bounds passed on are 0. Otherwise a top of 60 gives 10 and
  // 60, and a top of 30 gives 0 and 30, the lower bound being clamped.
  const bool fixed = getHeConfigRequirement().automaticBootstrapping;
  liveTiles = std::make_shared<LiveTileMemory>(std::move(sizes[0]), std::move(sizes[1]),
                                               fixed ? 0 : std::max(0, top - ABORT_DEPTH),
                                               fixed ? 0 : std::max(0, top));
}

void EmptyContext::setChainIndexToAbort(int chainIndex)
{
  // The threshold must lie strictly below the top, otherwise a ciphertext at the top index would
  // already trigger the abort. Negative values pass.
  always_assert(chainIndex < getTopChainIndex());
  chainIndexToAbort = chainIndex;
}

void EmptyContext::enableAbort()
{
  if (getHeConfigRequirement().automaticBootstrapping)
    return;
  // A top of 60 arms the abort at 10. A top of 49 gives -1, the value abortTest treats as
  // disarmed, and a smaller top gives a threshold that no index from 0 up can reach.
  setChainIndexToAbort(getTopChainIndex() - ABORT_DEPTH);
}

void EmptyContext::followAbortBehaviour(const HeContext& other)
{
  if (!other.getTraits().isDebugEmpty())
    return;
  // The trait checked above is what justifies this cast; a context that sets it without being an
  // EmptyContext makes the cast throw std::bad_cast. A disarmed threshold of -1 is copied like any
  // other.
  const auto& o = dynamic_cast<const EmptyContext&>(other);
  setChainIndexToAbort(o.getChainIndexToAbort());
}

void EmptyContext::abortTest(int chainIndex) const
{
  // The threshold itself counts as reached: armed at 10, index 11 returns here and index 10 raises
  // the flag.
  if (chainIndexToAbort == -1 || chainIndex > chainIndexToAbort)
    return;
  raiseAbortFlag();
}

} // namespace norvanta
