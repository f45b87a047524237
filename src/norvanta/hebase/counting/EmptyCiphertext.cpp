/*
 * Stands in for a ciphertext in a dry run, where an operation updates operation counters and a
 * chain index instead of transforming data. The operations generated from the shared table go to a
 * count overload chosen by argument type, which does its checks and then calls countGate. The
 * chain index inherited from the tracking base is the central state: it drives the rescale checks,
 * the size estimate and the abort test. Checks have to come before counting, because countGate may
 * lower the index they look at.
 */
#include "norvanta/hebase/counting/EmptyCiphertext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MemoryBudget.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace norvanta {

EmptyCiphertext::EmptyCiphertext(const EmptyContext& he)
    : TrackingCiphertext(he), emptyContext(he)
{
}

EmptyCiphertext::~EmptyCiphertext() = default;

int64_t EmptyCiphertext::getEstimatedMemoryUsageBytes() const
{
  if (chainIndex < 0)
    return 0;
  // The measures may hold no entry for this chain index; the lookup then throws std::out_of_range,
  // and the floor size is reported instead of a failure.
  try {
    return emptyContext.getEstimatedObjectSize(OperationCounter::OBJ_CTILE, chainIndex);
  } catch (const std::out_of_range&) {
    return static_cast<int64_t>(emptyContext.getCiphertextFloorBytes());
  }
}

std::shared_ptr<AbstractCiphertext> EmptyCiphertext::doClone() const
{
  auto res = std::make_shared<EmptyCiphertext>(*this);
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::C_COPY);
  return res;
}

std::streamoff EmptyCiphertext::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  TrackingCiphertext::save(out);
  BinIoUtils::writeBool(out, notEmpty);
  return out.tellp() - start;
}

std::streamoff EmptyCiphertext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  // Both fields are read into locals before either member is written, so a stream that ends early
  // leaves the ciphertext as it was.
  int32_t loaded = readChainIndex(in);
  bool loadedNotEmpty = BinIoUtils::readBool(in);
  commitLoadedChainIndex(loaded);
  notEmpty = loadedNotEmpty;
  return in.tellg() - start;
}

void EmptyCiphertext::multiplyScalar(long)
{
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
}

void EmptyCiphertext::multiplyImaginaryUnit()
{
  increaseOpCounter(RunStats::MULTIPLY_IMAGINARY_UNIT);
}

void EmptyCiphertext::validateRescale() const
{
  // At chain index 0 this asks for -1 with 0 as the upper limit, which is refused.
  if (he.getTraits().supportsExplicitChainIndices())
    he.validateChainIndex(chainIndex - 1, chainIndex);
}

// ------------------------------------------------------ the ciphertext operations
// Each is counted as its gate's cost says (HeOperations.h), checked first: the operand's
// device and chain index, and whether a rescale at the end has a chain index to go to.

void EmptyCiphertext::countGate(heop::Gate gate, std::optional<int> offset)
{
  const heop::Cost& cost = heop::row(gate).cost;
  for (int i = 0; i < cost.size; ++i) {
    // A rotation may be composed of several key steps, so its count depends on the offset. A gate
    // whose cost includes ROTATE must arrive with an offset, or value() throws.
    if (cost.counters[i] == heop::ROTATE)
      increaseRotationCounter(offset.value());
    else
      increaseOpCounter(cost.counters[i]);
  }
  // Lowered last, so the costs above are booked at the index the operation ran at.
  if (heop::lowersChainIndex(gate))
    reduceChainIndex();
}

void EmptyCiphertext::count(heop::Gate gate, const AbstractCiphertext& other)
{
  // Runs before the operands are matched, since matching can itself move this ciphertext down the
  // chain. With operands at 5 and 0 and automatic matching, the target is 0 and the call fails
  // early. When the indexes differ and matching is off, this check is skipped and the mismatch is
  // left to validateAndMakeCompatible.
  if (heop::lowersChainIndex(gate) && he.getTraits().supportsExplicitChainIndices() &&
      (chainIndex == other.getChainIndex() ||
       he.getTraits().automaticallyMatchChainIndicesReduce())) {
    // The rescale must have a chain index to go to at the index the operands meet at.
    const int target = std::min(chainIndex, other.getChainIndex());
    he.validateChainIndex(target - 1, target);
  }
  validateAndMakeCompatible(other);
  if (heop::lowersChainIndex(gate))
    validateRescale();
  countGate(gate, std::nullopt);
}

void EmptyCiphertext::count(heop::Gate gate, const AbstractPlaintext& other)
{
  if (heop::lowersChainIndex(gate))
    validateRescale();
  validateAndMakeCompatible(other);
  countGate(gate, std::nullopt);
}

void EmptyCiphertext::count(heop::Gate gate, int offset) { countGate(gate, offset); }

void EmptyCiphertext::count(heop::Gate gate)
{
  if (heop::lowersChainIndex(gate))
    validateRescale();
  countGate(gate, std::nullopt);
}

// Expands to one method per table entry; the argument kind sets both the parameter list and the
// count overload that is called.
#define NORVANTA_EMPTY_COUNT(name, gate, argument, node)                               \
  void EmptyCiphertext::name NORVANTA_HE_PARAMETERS(argument)                          \
  {                                                                                    \
    count(heop::Gate::gate NORVANTA_HE_ARGUMENTS(argument));                           \
  }
NORVANTA_HE_CIPHERTEXT_OPERATIONS(NORVANTA_EMPTY_COUNT)
#undef NORVANTA_EMPTY_COUNT

void EmptyCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  // A dry run opens no timing section of its own.
  innerSumSteps(rot1, rot2, reverse);
}

void EmptyCiphertext::setChainIndex(int c)
{
  notEmpty = true;
  TrackingCiphertext::setChainIndex(c);
  // Tested after the move, against the index just set.
  emptyContext.abortTest(c);
}

void EmptyCiphertext::multiplyByChangingScale(double)
{
  throw std::runtime_error("Not implemented");
}

} // namespace norvanta
