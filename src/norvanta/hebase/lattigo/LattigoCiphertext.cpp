#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/hebase/lattigo/LattigoBlobIo.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/LattigoEncoding.h"
#include "norvanta/hebase/lattigo/LattigoPlaintext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/Blake2b.h"
#include "norvanta/base/NorvantaTimer.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

using Section = NorvantaTimer::ScopedPush;

const std::string PREFIX = "LattigoCiphertext::";

// The least integer factor that moves a ciphertext onto a scale: its rounding
// leaves 2^-32 of the value, within the tolerance at which scales are one.
constexpr double MIN_SCALE_FACTOR = 0x1p31;

} // namespace

LattigoCiphertext::LattigoCiphertext(const LattigoContext& he)
    : AbstractCiphertext(he), lattigoContext(he)
{
}

LattigoCiphertext::LattigoCiphertext(const LattigoCiphertext& src)
    : AbstractCiphertext(src), pendingRelinearization(src.pendingRelinearization),
      lattigoContext(src.lattigoContext), empty(src.empty),
      ciphertext(latticpp::copyNew(src.ciphertext))
{
}

LattigoCiphertext::~LattigoCiphertext() = default;

const latticpp::Evaluator& LattigoCiphertext::evaluator() const
{
  return lattigoContext.getEvaluator();
}

const LattigoCiphertext& LattigoCiphertext::operand(const AbstractCiphertext& c) const
{
  const auto& o = dynamic_cast<const LattigoCiphertext&>(c);
  if (&o.lattigoContext != &lattigoContext)
    throw std::invalid_argument("The other ciphertext belongs to another LattigoContext; "
                                "ciphertexts of different contexts cannot be combined");
  return o;
}

latticpp::Plaintext LattigoCiphertext::plainOperand(const AbstractPlaintext& p) const
{
  const auto& o = dynamic_cast<const LattigoPlaintext&>(p);
  if (&o.getContext() != &he)
    throw std::invalid_argument("The plaintext belongs to another LattigoContext than the "
                                "ciphertext");
  return o.getPlaintext();
}

std::shared_ptr<AbstractCiphertext> LattigoCiphertext::doClone() const
{
  Section section(PREFIX + "doClone");
  return std::make_shared<LattigoCiphertext>(*this);
}

void LattigoCiphertext::setCiphertext(latticpp::Ciphertext c)
{
  ciphertext = std::move(c);
  empty = false;
}

// ------------------------------------------------------------- saved form

namespace {

// The first byte of the saved form: the relinearization flag alone (0 or 1) in the
// first form, which still loads; BOUND + the flag when the digest of the parameter
// set follows.
constexpr uint8_t BOUND = 2;

// A ciphertext of another parameter set with the same ring degree and level count
// loads and decrypts to noise: the saved form carries the digest of its set.
std::string parametersDigest(const LattigoContext& he)
{
  std::ostringstream params;
  latticpp::marshalBinaryParameters(he.getParameters(), params);
  const std::string bytes = params.str();
  Blake2b hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

} // namespace

std::streamoff LattigoCiphertext::save(std::ostream& out) const
{
  Section section(PREFIX + "save");
  std::streampos start = out.tellp();
  std::ostringstream blob;
  // The library refuses a null handle: an empty ciphertext is an empty blob, in the
  // first form, as it belongs to no parameter set.
  if (ciphertext.isNull()) {
    BinIoUtils::writeBool(out, pendingRelinearization);
  } else {
    out.put(static_cast<char>(BOUND + (pendingRelinearization ? 1 : 0)));
    const std::string digest = parametersDigest(lattigoContext);
    out.write(digest.data(), static_cast<std::streamsize>(digest.size()));
    latticpp::marshalBinaryCiphertext(ciphertext, blob);
  }
  LattigoBlobIo::writeBlob(out, blob.str());
  return out.tellp() - start;
}

std::streamoff LattigoCiphertext::load(std::istream& in)
{
  Section section(PREFIX + "load");
  std::streampos start = in.tellg();
  char first = 0;
  in.read(&first, 1);
  BinIoUtils::checkStream(in, "Reading a saved lattigo ciphertext");
  const uint8_t form = static_cast<uint8_t>(first);
  if (form > BOUND + 1)
    throw std::runtime_error("A saved lattigo ciphertext starts with the unknown form " + std::to_string(form));
  const bool pending = (form & 1) != 0;
  if (form >= BOUND) {
    std::string digest(Blake2b::DIGEST_SIZE, '\0');
    in.read(&digest[0], static_cast<std::streamsize>(digest.size()));
    BinIoUtils::checkStream(in, "Reading a saved lattigo ciphertext");
    if (digest != parametersDigest(lattigoContext))
      throw std::runtime_error("A saved lattigo ciphertext was made with another parameter set than this "
                               "context's");
  }
  std::string blob = LattigoBlobIo::readBlob(in);
  latticpp::Ciphertext loaded;
  if (!blob.empty()) {
    std::istringstream blobIn(blob);
    loaded = latticpp::unmarshalBinaryCiphertext(blobIn);
    int64_t degree = latticpp::ciphertextDegree(loaded);
    int64_t lvl = latticpp::level(loaded);
    int64_t ringDegree = latticpp::polyDegree(latticpp::getCiphertextPoly(loaded, 0));
    int64_t ownDegree = 2 * static_cast<int64_t>(lattigoContext.slotCount());
    if (degree != (pending ? 2 : 1))
      throw std::runtime_error("A saved lattigo ciphertext of degree " + std::to_string(degree) +
                               " does not match its relinearization flag");
    if (lvl < 0 || lvl > lattigoContext.getTopChainIndex())
      throw std::runtime_error("A saved lattigo ciphertext at level " + std::to_string(lvl) +
                               " is above the context's top chain index");
    if (ringDegree != ownDegree)
      throw std::runtime_error("A saved lattigo ciphertext of ring degree " +
                               std::to_string(ringDegree) + " does not fit a context of ring degree " +
                               std::to_string(ownDegree));
  }
  pendingRelinearization = pending;
  empty = loaded.isNull();
  ciphertext = std::move(loaded);
  return in.tellg() - start;
}

// ----------------------------------------------------------- arithmetic

// Every ciphertext at a chain index where the context keeps a scale has that
// scale: ciphertexts that got there by different paths add exactly. Operands
// at different chain indexes are brought to the lower one by lowerTo, which
// keeps that scale too, where the library would only drop primes and leave
// the scales apart.

bool LattigoCiphertext::hasNominalScale() const
{
  // A ciphertext awaiting its rescale carries about the square of the scale.
  double s = getScale();
  double kept = lattigoContext.getLevelScale(getChainIndex());
  double nominal =
      kept > 0 ? kept : std::ldexp(1.0, static_cast<int>(lattigoContext.getScaleLog2()));
  return s > nominal / 16 && s < nominal * 16;
}

void LattigoCiphertext::alignScale()
{
  int c = getChainIndex();
  if (lattigoContext.isAtLevelScale(getScale(), c))
    latticpp::ciphertextSetScale(ciphertext, lattigoContext.getLevelScale(c));
}

latticpp::Ciphertext LattigoCiphertext::copyAtScale(int chainIndex, double target) const
{
  latticpp::Ciphertext res = latticpp::copyNew(ciphertext);
  int current = getChainIndex();
  if (current <= chainIndex || !(target >= 1))
    return res;
  // Down to chainIndex + k, a multiplication by the integer nearest
  // target * q(chainIndex + 1) ... q(chainIndex + k) / scale and k rescales:
  // the chain index of dropping the primes, at the target's scale. One prime
  // is enough between scales near each other; a scale far above the target
  // (as on the large primes of a bootstrapping circuit) takes more, so that
  // the factor stays large enough to round exactly.
  double factor = target / getScale();
  int k = 0;
  do {
    ++k;
    factor *= static_cast<double>(lattigoContext.getPrime(chainIndex + k));
  } while (chainIndex + k < current && factor < MIN_SCALE_FACTOR);
  const latticpp::Evaluator& eval = evaluator();
  if (current > chainIndex + k)
    latticpp::dropLevel(eval, res, current - chainIndex - k);
  latticpp::multByConstAtScale(eval, res, 1.0, factor, res);
  // Every division leaves at least half the target, and the one after the
  // k-th would not: exactly k rescales.
  latticpp::rescale(eval, res, std::log2(target), res);
  return res;
}

void LattigoCiphertext::lowerTo(int chainIndex)
{
  int current = getChainIndex();
  if (current <= chainIndex)
    return;
  double target = lattigoContext.getLevelScale(chainIndex);
  if (!(target > 0) || !hasNominalScale()) {
    latticpp::dropLevel(evaluator(), ciphertext, current - chainIndex);
    return;
  }
  ciphertext = copyAtScale(chainIndex, target);
  alignScale();
}

latticpp::Ciphertext LattigoCiphertext::matchedOperand(const LattigoCiphertext& o)
{
  int mine = getChainIndex();
  int theirs = o.getChainIndex();
  if (theirs > mine) {
    LattigoCiphertext lowered(o);
    lowered.lowerTo(mine);
    return lowered.ciphertext;
  }
  if (mine > theirs)
    lowerTo(theirs);
  return o.ciphertext;
}

latticpp::Ciphertext LattigoCiphertext::squareOperand(const LattigoCiphertext& o)
{
  // Squaring hands the library one ciphertext as both operands and output; a
  // copy keeps the input apart from the result being written.
  return (&o == this) ? latticpp::copyNew(ciphertext) : matchedOperand(o);
}

latticpp::Plaintext LattigoCiphertext::plainForAdd(const AbstractPlaintext& p) const
{
  return LattigoEncoding::reencoded(lattigoContext, plainOperand(p), getChainIndex(), getScale());
}

latticpp::Plaintext LattigoCiphertext::plainForMultiply(const AbstractPlaintext& p) const
{
  latticpp::Plaintext pt = plainOperand(p);
  double scale = productScale();
  if (scale > 0)
    return LattigoEncoding::reencoded(lattigoContext, pt, getChainIndex(), scale);
  return pt;
}

double LattigoCiphertext::productScale() const
{
  int c = getChainIndex();
  double below = lattigoContext.getLevelScale(c - 1);
  if (c < 1 || !(below > 0) || !hasNominalScale())
    return 0;
  // Rescaling divides by the prime of c exactly.
  return below * static_cast<double>(lattigoContext.getPrime(c)) / getScale();
}

void LattigoCiphertext::add(const AbstractCiphertext& other)
{
  Section section(PREFIX + "add");
  addRaw(other);
}

void LattigoCiphertext::addRaw(const AbstractCiphertext& other)
{
  Section section(PREFIX + "addRaw");
  const LattigoCiphertext& o = operand(other);
  latticpp::Ciphertext rhs = matchedOperand(o);
  latticpp::add(evaluator(), ciphertext, rhs, ciphertext);
}

void LattigoCiphertext::sub(const AbstractCiphertext& other)
{
  Section section(PREFIX + "sub");
  subRaw(other);
}

void LattigoCiphertext::subRaw(const AbstractCiphertext& other)
{
  Section section(PREFIX + "subRaw");
  const LattigoCiphertext& o = operand(other);
  latticpp::Ciphertext rhs = matchedOperand(o);
  latticpp::sub(evaluator(), ciphertext, rhs, ciphertext);
}

void LattigoCiphertext::multiply(const AbstractCiphertext& other)
{
  Section section(PREFIX + "multiply");
  const LattigoCiphertext& o = operand(other);
  if (!lattigoContext.getPublicFunctions().relinearize())
    throw std::runtime_error(
        "The used LattigoContext does not support relinearization. Turn on relinearization key "
        "generation during LattigoContext initialization to support multiplication and "
        "relinearization.");
  latticpp::Ciphertext rhs = squareOperand(o);
  latticpp::mulRelin(evaluator(), ciphertext, rhs, ciphertext);
  rescale();
}

void LattigoCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  Section section(PREFIX + "multiplyRaw");
  const LattigoCiphertext& o = operand(other);
  if (pendingRelinearization)
    throw std::runtime_error("LattigoCiphertext::multiplyRaw - a ciphertext was multiplyRaw twice "
                             "without linearization in between.");
  latticpp::Ciphertext rhs = squareOperand(o);
  latticpp::mul(evaluator(), ciphertext, rhs, ciphertext);
  pendingRelinearization = true;
}

void LattigoCiphertext::addPlain(const AbstractPlaintext& other) { addPlainRaw(other); }

void LattigoCiphertext::addPlainRaw(const AbstractPlaintext& other)
{
  Section section(PREFIX + "addPlainRaw");
  latticpp::addPlain(evaluator(), ciphertext, plainForAdd(other), ciphertext);
}

void LattigoCiphertext::subPlain(const AbstractPlaintext& other)
{
  Section section(PREFIX + "subPlain");
  latticpp::subPlain(evaluator(), ciphertext, plainForAdd(other), ciphertext);
}

void LattigoCiphertext::subPlainRaw(const AbstractPlaintext& other)
{
  Section section(PREFIX + "subPlainRaw");
  subPlain(other);
}

void LattigoCiphertext::multiplyPlain(const AbstractPlaintext& other)
{
  Section section(PREFIX + "multiplyPlain");
  multiplyPlainRaw(other);
  rescale();
}

void LattigoCiphertext::multiplyPlainRaw(const AbstractPlaintext& other)
{
  Section section(PREFIX + "multiplyPlainRaw");
  latticpp::mulPlain(evaluator(), ciphertext, plainForMultiply(other), ciphertext);
}

void LattigoCiphertext::square()
{
  Section section(PREFIX + "square");
  multiply(*this);
}

void LattigoCiphertext::squareRaw()
{
  Section section(PREFIX + "squareRaw");
  multiplyRaw(*this);
}

void LattigoCiphertext::addScalar(int scalar) { addScalar(static_cast<double>(scalar)); }

void LattigoCiphertext::addScalar(double scalar)
{
  Section section(PREFIX + "addScalar");
  // The library encodes the constant at the ciphertext's own scale.
  LattigoEncoding::validateFits(lattigoContext, std::abs(scalar), getChainIndex(), getScale());
  latticpp::addConst(evaluator(), ciphertext, scalar, ciphertext);
}

void LattigoCiphertext::multiplyScalar(long scalar)
{
  multiplyScalar(static_cast<double>(scalar));
}

void LattigoCiphertext::multiplyScalar(double scalar)
{
  Section section(PREFIX + "multiplyScalar");
  multiplyScalarRaw(scalar);
  rescale();
}

void LattigoCiphertext::multiplyScalarRaw(double scalar)
{
  Section section(PREFIX + "multiplyScalarRaw");
  // An integer multiplies without changing the scale; any other constant is
  // scaled so that the rescale lands on the scale of the chain index below
  // (where none is kept, the library scales it by the prime of the chain index).
  bool integral = std::nearbyint(scalar) == scalar && std::abs(scalar) < 0x1p53;
  double scale = integral ? 0 : productScale();
  int c = getChainIndex();
  double constScale =
      scale > 0 ? scale : (integral ? 1 : static_cast<double>(lattigoContext.getPrime(c)));
  LattigoEncoding::validateFits(lattigoContext, std::abs(scalar), c, constScale);
  if (scale > 0)
    latticpp::multByConstAtScale(evaluator(), ciphertext, scalar, scale, ciphertext);
  else
    latticpp::multByConst(evaluator(), ciphertext, scalar, ciphertext);
}

void LattigoCiphertext::relinearize()
{
  Section section(PREFIX + "relinearize");
  if (!pendingRelinearization)
    return;
  latticpp::relinearize(evaluator(), ciphertext, ciphertext);
  pendingRelinearization = false;
}

void LattigoCiphertext::rescale() { rescaleRaw(); }

void LattigoCiphertext::rescaleRaw()
{
  Section section(PREFIX + "rescaleRaw");
  if (getChainIndex() < 1)
    throw std::runtime_error("Can't reascale. The modulo chain is in level 0.");
  latticpp::rescale(evaluator(), ciphertext, latticpp::paramsScale(lattigoContext.getParameters()),
                    ciphertext);
  alignScale();
}

void LattigoCiphertext::setScale(double)
{
  // lattigo keeps a ciphertext's scale itself: it cannot be set from outside.
  throw std::runtime_error(callName("CTile::setScale") +
                           " is not supported by the lattigo backend");
}

double LattigoCiphertext::getScale() const
{
  Section section(PREFIX + "getScale");
  return latticpp::ciphertextGetScale(ciphertext);
}

void LattigoCiphertext::conjugate() { conjugateRaw(); }

void LattigoCiphertext::conjugateRaw()
{
  Section section(PREFIX + "conjugateRaw");
  if (!lattigoContext.hasConjugationKey())
    throw std::runtime_error("This LattigoContext has no conjugation key: conjugation needs "
                             "rotation keys and public functions that allow conjugation");
  latticpp::conjugate(evaluator(), ciphertext, ciphertext);
}

void LattigoCiphertext::negate()
{
  Section section(PREFIX + "negate");
  latticpp::neg(evaluator(), ciphertext, ciphertext);
}

void LattigoCiphertext::rotate(int n)
{
  Section section(PREFIX + "rotate");
  if (lattigoContext.getPublicFunctions().rotate() == NO_ROTATIONS)
    throw std::runtime_error("The used LattigoCiphertext does not support rotation");
  std::vector<int> steps;
  if (!lattigoContext.composeRotate(n, steps))
    throw std::runtime_error("The required rotation is not supported. Enable rotation keys "
                             "during init to support rotations.");
  if (steps.empty())
    return;
  const latticpp::Evaluator& eval = evaluator();
  int slots = slotCount();
  for (int s : steps)
    latticpp::rotate(eval, ciphertext, s % slots, ciphertext);
}

void LattigoCiphertext::setChainIndex(int chainIndex)
{
  Section section(PREFIX + "setChainIndex");
  int current = getChainIndex();
  if (current < chainIndex)
    throw std::runtime_error("LattigoCiphertext::setChainIndex newChainIndex must be smaller than "
                             "current chain index.");
  lowerTo(chainIndex);
}

int LattigoCiphertext::getChainIndex() const
{
  Section section(PREFIX + "getChainIndex");
  return static_cast<int>(latticpp::level(ciphertext));
}

int LattigoCiphertext::slotCount() const { return lattigoContext.slotCount(); }

bool LattigoCiphertext::isEmpty() const { return empty; }

uint64_t LattigoCiphertext::getSize() const
{
  return static_cast<uint64_t>(latticpp::ciphertextDegree(ciphertext)) + 1;
}

int64_t LattigoCiphertext::getEstimatedMemoryUsageBytes() const
{
  if (isEmpty())
    return 0;
  int64_t ringDegree = 2 * static_cast<int64_t>(slotCount());
  return ringDegree * (getChainIndex() + 1) * 8 * static_cast<int64_t>(getSize());
}

} // namespace norvanta
