/*
 * Plays out ciphertext operations without holding any values: an operation validates its operand,
 * raises a counter and, where a rescale is due, lowers the chain index. The compound products are
 * built from the raw product followed by relinearize and rescale, or by rescale alone for a
 * plaintext factor. They check that the rescale is possible before anything is counted, so a
 * product that cannot be finished leaves no partial counts. Memory use is an estimate asked of the
 * context.
 */
#include "norvanta/hebase/mockup/EmptyCiphertext.h"
#include "norvanta/hebase/mockup/EmptyContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MemoryBudget.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

EmptyCiphertext::EmptyCiphertext(const EmptyContext& he)
    : TrackingCiphertext(he), emptyContext(he)
{
}

EmptyCiphertext::~EmptyCiphertext() = default;

int64_t EmptyCiphertext::getEstimatedMemoryUsageBytes() const
{
  // A negative chain index means that nothing is held yet.
  if (chainIndex < 0)
    return 0;
  try {
    return emptyContext.getEstimatedObjectSize(OperationCounter::OBJ_CTILE, chainIndex);
  } catch (const std::out_of_range&) {
    // When the lookup throws out_of_range for this chain index, the context's floor figure is used
    // instead of failing the query.
    return static_cast<int64_t>(emptyContext.getCiphertextFloorBytes());
  }
}

std::shared_ptr<AbstractCiphertext> EmptyCiphertext::doClone() const
{
  auto res = std::make_shared<EmptyCiphertext>(*this);
  // Cloning a ciphertext that holds nothing is not counted as a copy.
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
  // Both fields are read into locals in the order save wrote them and committed afterwards, so if
  // the second read throws, the first has not been committed.
  int32_t loaded = readChainIndex(in);
  bool loadedNotEmpty = BinIoUtils::readBool(in);
  commitLoadedChainIndex(loaded);
  notEmpty = loadedNotEmpty;
  return in.tellg() - start;
}

void EmptyCiphertext::addRaw(const AbstractCiphertext& other)
{
  // Validation comes before the counter, so an operand that it rejects with an exception is not
  // counted.
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::ADD_RAW);
}

void EmptyCiphertext::add(const AbstractCiphertext& other)
{
  addRaw(other);
}

void EmptyCiphertext::subRaw(const AbstractCiphertext& other)
{
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::SUB_RAW);
}

void EmptyCiphertext::sub(const AbstractCiphertext& other)
{
  subRaw(other);
}

void EmptyCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::MULTIPLY_RAW);
}

void EmptyCiphertext::multiply(const AbstractCiphertext& other)
{
  // The rescale at the end must not fail after the product was counted.
  if (he.getTraits().supportsExplicitChainIndices() &&
      (chainIndex == other.getChainIndex() ||
       he.getTraits().automaticallyMatchChainIndicesReduce())) {
    // The product ends up at the lower of the two chain indexes. With 5 and 3 the target is 3, and
    // the check asks whether a step from 3 to 2 is allowed. When the indexes differ and are not
    // matched automatically, the decision is left to the validation in multiplyRaw.
    int target = std::min(chainIndex, other.getChainIndex());
    he.validateChainIndex(target - 1, target);
  }
  multiplyRaw(other);
  relinearize();
  rescale();
}

void EmptyCiphertext::addPlainRaw(const AbstractPlaintext& other)
{
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::ADD_PLAIN_RAW);
}

void EmptyCiphertext::addPlain(const AbstractPlaintext& other)
{
  addPlainRaw(other);
}

void EmptyCiphertext::subPlainRaw(const AbstractPlaintext& other)
{
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::SUB_PLAIN_RAW);
}

void EmptyCiphertext::subPlain(const AbstractPlaintext& other)
{
  subPlainRaw(other);
}

void EmptyCiphertext::multiplyPlainRaw(const AbstractPlaintext& other)
{
  validateAndMakeCompatible(other);
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
}

void EmptyCiphertext::multiplyPlain(const AbstractPlaintext& other)
{
  // rescale checks this again, but by then the multiplication would already have been counted.
  validateRescale();
  multiplyPlainRaw(other);
  rescale();
}

void EmptyCiphertext::squareRaw()
{
  increaseOpCounter(RunStats::SQUARE_RAW);
}

void EmptyCiphertext::square()
{
  validateRescale();
  squareRaw();
  relinearize();
  rescale();
}

void EmptyCiphertext::multiplyScalar(long)
{
  // A scalar is counted like a plaintext factor, but no rescale follows, so the chain index stays.
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
}

void EmptyCiphertext::multiplyImaginaryUnit()
{
  increaseOpCounter(RunStats::MULTIPLY_IMAGINARY_UNIT);
}

void EmptyCiphertext::relinearize()
{
  increaseOpCounter(RunStats::RELINEARIZE);
}

void EmptyCiphertext::validateRescale() const
{
  // At chain index 0 this asks about index -1. Contexts without explicit chain indexes skip the
  // check.
  if (he.getTraits().supportsExplicitChainIndices())
    he.validateChainIndex(chainIndex - 1, chainIndex);
}

void EmptyCiphertext::rescaleRaw()
{
  validateRescale();
  increaseOpCounter(RunStats::RESCALE_RAW);
  // The chain index drops last, so the rescale is counted while the ciphertext is still at its old
  // index.
  reduceChainIndex();
}

void EmptyCiphertext::rescale()
{
  rescaleRaw();
}

void EmptyCiphertext::conjugate()
{
  increaseOpCounter(RunStats::CONJUGATE);
}

void EmptyCiphertext::conjugateRaw()
{
  // This is the same counter as in conjugate. Neither method calls the other, so one conjugation
  // is counted once.
  increaseOpCounter(RunStats::CONJUGATE);
}

void EmptyCiphertext::negate()
{
  increaseOpCounter(RunStats::NEGATE);
}

void EmptyCiphertext::rotate(int offset)
{
  increaseRotationCounter(offset);
}

void EmptyCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  // A dry run opens no timing section of its own.
  innerSumSteps(rot1, rot2, reverse);
}

void EmptyCiphertext::setChainIndex(int c)
{
  // Giving the ciphertext a chain index is what marks it as filled, as there are no values to tell
  // by.
  notEmpty = true;
  TrackingCiphertext::setChainIndex(c);
  emptyContext.abortTest(c);
}

void EmptyCiphertext::multiplyByChangingScale(double)
{
  throw std::runtime_error("Not implemented");
}

} // namespace norvanta
