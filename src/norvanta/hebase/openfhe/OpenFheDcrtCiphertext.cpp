/*
 * Wraps one OpenFHE ciphertext handle and carries out homomorphic arithmetic, rotation, level
 * changes and storage on it through the crypto context held by its OpenFheContext. The operations
 * first check that the handle and the operand are filled and that both belong to the same context
 * object, then make the OpenFHE call inside openFheCall under a timer. Raw multiplications stop at
 * the bare product, while the plain forms go on to the rescale where the scheme wants one. BGV and
 * CKKS part ways in scalars, rescaling and level drops. Copies clone the OpenFHE object, which is
 * what lets the in-place calls work without touching another ciphertext.
 */
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/HeContextNotInitialized.h"
#include "norvanta/hebase/openfhe/OpenFheContext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtEncoder.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheErrors.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"
#include "norvanta/hebase/openfhe/impl/OpenFheIo.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {

// Section and timer names, built once: they are used on every operation.
const std::string S_MULTIPLY = "OpenFheDcrtCiphertext::multiply";
const std::string S_SQUARE = "OpenFheDcrtCiphertext::square";
const std::string S_MULTIPLY_PLAIN = "OpenFheDcrtCipher::multiplyPlain";
const std::string S_ROTATE = "OpenFheDcrtCiphertext::rotate";
const std::string S_MUL_SCALAR_DOUBLE = "OpenFheDcrtCiphertext::multiplyScalar(double)";
const std::string S_SET_CHAIN_INDEX = "OpenFheDcrtCiphertext::setChainIndex";
const std::string S_CLONE = "OpenFheDcrtCiphertext::doClone";
const std::string S_SAVE = "OpenFheDcrtCiphertext::save";
const std::string S_LOAD = "OpenFheDcrtCiphertext::load";
// The S_ names stand for methods of this class and the T_ names for the OpenFHE calls inside them,
// so the section of a multiply shows its product and its rescale as separate entries.
const std::string T_ADD = "OpenFHE::EvalAdd(Ciphertext, Ciphertext)";
const std::string T_SUB = "OpenFHE::EvalSub(Ciphertext, Ciphertext)";
const std::string T_MULT_NO_RELIN = "OpenFHE::EvalMultNoRelin(Ciphertext, Ciphertext)";
const std::string T_MULT = "OpenFHE::EvalMult(Ciphertext, Ciphertext)";
const std::string T_SQUARE = "OpenFHE::EvalSquareInPlace";
const std::string T_ADD_PLAIN = "OpenFHE::EvalAdd(Ciphertext, Plaintext)";
const std::string T_SUB_PLAIN = "OpenFHE::EvalSub(Ciphertext, Plaintext)";
const std::string T_MULT_PLAIN = "OpenFHE::EvalMult(Ciphertext, Plaintext)";
const std::string T_ADD_DOUBLE = "OpenFHE::EvalAdd(Ciphertext, double)";
const std::string T_MULT_DOUBLE = "OpenFHE::EvalMult(Ciphertext, double)";
const std::string T_MOD_REDUCE = "OpenFHE::ModReduceInPlace";
const std::string T_MULT_INT = "OpenFHE::MultByIntegerInPlace";
const std::string T_RELIN = "OpenFHE::RelinearizeInPlace";
const std::string T_RESCALE = "OpenFHE::RescaleInPlace";
const std::string T_NEGATE = "OpenFHE::EvalNegateInPlace";
const std::string T_ROTATE = "OpenFHE::EvalRotate";
const std::string T_LEVEL_REDUCE = "OpenFHE::LevelReduceInternalInPlace";

const std::string CI_ZERO =
    "OpenFheDcrtCiphertext - Ciphertext is at chain index 0. Cannot perform the homomorphic operation.";

using Section = NorvantaTimer::ScopedPush;

// The scheme is told by its name alone, and whatever is not BGV takes the CKKS path in the methods
// below.
bool isBgv(const OpenFheContext& he) { return he.getSchemeName() == BGV_SCHEME_NAME; }

// A copy of the CKKS ciphertext c at the later level `target`, at the scale of that level.
// Under FLEXIBLEAUTO scaling each level has a scale of its own, and OpenFHE adds two
// ciphertexts of one level, or a constant to one, as if each carried its level's scale:
// a ciphertext whose primes were only dropped keeps the scale of the level it came from,
// so that what is added to it comes out off by the ratio of the two (5e-5 to 2e-4 at 30
// fractional bits on 1024 slots), and each square doubles that. So the levels go as
// OpenFHE's own operations drop them: a product first takes its pending rescale; then a
// product by the constant that brings the scale to the square of the scale of the level
// above the target, and a rescale into the target.
OpenFheCiphertextHandle ckksAtLevel(const OpenFheCryptoContext& cc, const OpenFheCiphertextHandle& c,
                                    uint32_t target)
{
  // Requires the level of c to be below target, which setChainIndex ensures. Example with target
  // 5: a degree 1 ciphertext at level 2 is multiplied there, loses 5 - 1 - 2 = 2 towers to reach
  // level 4, and the final rescale brings it to level 5.
  const auto params = std::dynamic_pointer_cast<lbcrypto::CryptoParametersCKKSRNS>(c->GetCryptoParameters());
  always_assert(params != nullptr);
  const auto& scheme = cc->GetScheme();
  // The work is done on a clone, so the caller's ciphertext stays intact if a later step throws.
  OpenFheCiphertextHandle res = c->Clone();
  // This rescale uses up one level, so the level is read only afterwards. A product at level 2
  // bound for level 3 is then already there and is returned without the correction.
  if (res->GetNoiseScaleDeg() == 2)
    scheme->ModReduceInternalInPlace(res, 1);
  const auto level = static_cast<uint32_t>(res->GetLevel());
  if (level == target)
    return res;
  // Here target is at least 1, since the level is below it, so target - 1 does not wrap.
  const double square = params->GetScalingFactorRealBig(target - 1);
  // OpenFHE encodes the constant at the scale of the ciphertext's level. Dividing by that scale
  // and by the ciphertext's own leaves a product whose true scale is exactly `square`, with the
  // slot values unchanged.
  cc->EvalMultInPlace(res, square / (res->GetScalingFactor() * params->GetScalingFactorReal(level)));
  // OpenFHE records the product of the two scales and knows nothing of the correction hidden in
  // the constant, so the true scale has to be written over it.
  res->SetScalingFactor(square);
  // Dropping towers leaves the scale as it is, so the gap is closed before the rescale; nothing is
  // dropped when the target is the very next level.
  if (target - 1 > level)
    scheme->LevelReduceInternalInPlace(res, target - 1 - level);
  scheme->ModReduceInternalInPlace(res, 1);
  // The rescale divides by the last prime of level target - 1, which takes the squared scale to
  // the scale of the target level; that exact value is recorded so that later additions match.
  res->SetScalingFactor(params->GetScalingFactorReal(target));
  return res;
}

} // namespace

// The handle starts without an OpenFHE ciphertext, which is the state isEmpty reports and nearly
// every operation refuses; load fills it. The context is held by reference and must outlive this
// object.
OpenFheDcrtCiphertext::OpenFheDcrtCiphertext(const OpenFheContext& he)
    : AbstractCiphertext(he), ofHe(he), handle(std::make_unique<Handle>())
{
}

// Clones the OpenFHE ciphertext instead of sharing its pointer: negate, square and rescaleRaw
// change it in place and would otherwise alter the source as well. An empty source gives an empty
// copy.
OpenFheDcrtCiphertext::OpenFheDcrtCiphertext(const OpenFheDcrtCiphertext& src)
    : AbstractCiphertext(src), ofHe(src.ofHe), handle(std::make_unique<Handle>())
{
  if (src.handle->c)
    handle->c = src.handle->c->Clone();
}

OpenFheDcrtCiphertext::~OpenFheDcrtCiphertext() = default;

std::shared_ptr<AbstractCiphertext> OpenFheDcrtCiphertext::doClone() const
{
  NorvantaTimer timer(S_CLONE);
  return std::make_shared<OpenFheDcrtCiphertext>(*this);
}

// ------------------------------------------------------------------ checks

void OpenFheDcrtCiphertext::validateNotEmpty(const char* op) const
{
  if (!handle->c)
    throw std::runtime_error(std::string("OpenFheDcrtCiphertext::") + op + " - the ciphertext is empty");
}

// Contexts are compared by address, so a ciphertext of a second context with equal parameters is
// refused too. A ciphertext of another backend fails in the cast with std::bad_cast. The result
// refers to the argument itself, which may be this very object.
const OpenFheDcrtCiphertext& OpenFheDcrtCiphertext::operand(const AbstractCiphertext& c) const
{
  const auto& o = dynamic_cast<const OpenFheDcrtCiphertext&>(c);
  if (&o.ofHe != &ofHe)
    throw std::invalid_argument("The other ciphertext belongs to another OpenFHE context; "
                                "ciphertexts of different contexts cannot be combined");
  if (!o.handle->c)
    throw std::invalid_argument("The other ciphertext is empty");
  return o;
}

// The counterpart of operand for plaintexts, with the same comparison by address and the same
// std::bad_cast for a foreign type.
const OpenFheDcrtPlaintext& OpenFheDcrtCiphertext::plainOperand(const AbstractPlaintext& p) const
{
  const auto& o = dynamic_cast<const OpenFheDcrtPlaintext&>(p);
  if (&o.getOpenFheContext() != &ofHe)
    throw std::invalid_argument("The plaintext belongs to another OpenFHE context than the ciphertext");
  if (o.isEmpty())
    throw std::invalid_argument("The plaintext is empty");
  return o;
}

// At chain index 0 there is no prime left for a rescale to drop. Callers check this before
// computing, so that a refusal leaves the ciphertext as it was.
void OpenFheDcrtCiphertext::validateNotCIZero() const
{
  if (getChainIndex() == 0)
    throw std::runtime_error(CI_ZERO);
}

// ---------------------------------------------------------------- additive

void OpenFheDcrtCiphertext::addRaw(const AbstractCiphertext& other)
{
  validateNotEmpty("addRaw");
  const auto& o = operand(other);
  NorvantaTimer timer(T_ADD);
  // EvalAdd returns a new ciphertext, and the handle is replaced only once the call has succeeded.
  // Differing levels are not checked here but left to OpenFHE.
  handle->c = openFheCall([&] { return ofHe.getFields().cryptoContext->EvalAdd(handle->c, o.handle->c); });
}

void OpenFheDcrtCiphertext::add(const AbstractCiphertext& other) { addRaw(other); }

void OpenFheDcrtCiphertext::subRaw(const AbstractCiphertext& other)
{
  validateNotEmpty("subRaw");
  const auto& o = operand(other);
  NorvantaTimer timer(T_SUB);
  handle->c = openFheCall([&] { return ofHe.getFields().cryptoContext->EvalSub(handle->c, o.handle->c); });
}

void OpenFheDcrtCiphertext::sub(const AbstractCiphertext& other) { subRaw(other); }

void OpenFheDcrtCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  validateNotEmpty("addPlainRaw");
  const auto& o = plainOperand(p);
  NorvantaTimer timer(T_ADD_PLAIN);
  handle->c = openFheCall([&] { return ofHe.getFields().cryptoContext->EvalAdd(handle->c, o.getHandle().p); });
}

void OpenFheDcrtCiphertext::addPlain(const AbstractPlaintext& p) { addPlainRaw(p); }

void OpenFheDcrtCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  validateNotEmpty("subPlainRaw");
  const auto& o = plainOperand(p);
  NorvantaTimer timer(T_SUB_PLAIN);
  handle->c = openFheCall([&] { return ofHe.getFields().cryptoContext->EvalSub(handle->c, o.getHandle().p); });
}

void OpenFheDcrtCiphertext::subPlain(const AbstractPlaintext& p) { subPlainRaw(p); }

// On BGV the base class handles the integer; on CKKS it becomes a real constant and gets the range
// check of the other overload.
void OpenFheDcrtCiphertext::addScalar(int scalar)
{
  if (isBgv(ofHe)) {
    AbstractCiphertext::addScalar(scalar);
    return;
  }
  addScalar(static_cast<double>(scalar));
}

void OpenFheDcrtCiphertext::addScalar(double scalar)
{
  // OpenFHE adds no real scalar to a BGV ciphertext; a whole one is an integer,
  // which Python hands over as a real number as well.
  if (isBgv(ofHe) && std::trunc(scalar) == scalar && std::abs(scalar) <= std::numeric_limits<int>::max()) {
    // The bound above keeps this cast defined: 3.0 goes through as 3, while 2.5, 3e9, infinity and
    // NaN fail the condition and go on to the real-valued call.
    addScalar(static_cast<int>(scalar));
    return;
  }
  validateNotEmpty("addScalar");
  // The constant is added at the ciphertext's present scale, so that scale decides what fits. A
  // product still awaiting its rescale has roughly the squared scale and accepts only smaller
  // constants.
  if (!isBgv(ofHe))
    ofHe.validateScaledValueFits(std::abs(scalar), getScale(), getChainIndex());
  NorvantaTimer timer(T_ADD_DOUBLE);
  handle->c = openFheCall([&] { return ofHe.getFields().cryptoContext->EvalAdd(handle->c, scalar); });
}

void OpenFheDcrtCiphertext::negate()
{
  validateNotEmpty("negate");
  NorvantaTimer timer(T_NEGATE);
  openFheCall([&] { ofHe.getFields().cryptoContext->EvalNegateInPlace(handle->c); });
}

// ---------------------------------------------------------- multiplicative

void OpenFheDcrtCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  // Multiplying two ciphertexts of two polynomials gives one of three, which stays that way until
  // relinearize is called. Neither a rescale nor a check for chain index 0 takes place here.
  validateNotEmpty("multiplyRaw");
  const auto& o = operand(other);
  NorvantaTimer timer(T_MULT_NO_RELIN);
  handle->c = openFheCall([&] { return ofHe.getFields().cryptoContext->EvalMultNoRelin(handle->c, o.handle->c); });
}

// Passing itself as the operand is fine because the product is built as a new ciphertext before
// the handle is replaced.
void OpenFheDcrtCiphertext::squareRaw() { multiplyRaw(*this); }

void OpenFheDcrtCiphertext::multiply(const AbstractCiphertext& other)
{
  Section section(S_MULTIPLY);
  validateNotEmpty("multiply");
  const auto& o = operand(other);
  validateNotCIZero();
  {
    // The inner scope ends this timer before the rescale, which has a timer of its own.
    NorvantaTimer timer(T_MULT);
    handle->c = openFheCall([&] { return ofHe.getFields().cryptoContext->EvalMult(handle->c, o.handle->c); });
  }
  // Where the context defers rescaling, the product keeps its noise scale degree of 2 and a later
  // operation, such as setChainIndex, takes the pending rescale.
  if (!ofHe.getTraits().defersRescale())
    rescale();
}

void OpenFheDcrtCiphertext::square()
{
  Section section(S_SQUARE);
  validateNotEmpty("square");
  validateNotCIZero();
  {
    NorvantaTimer timer(T_SQUARE);
    // Squares in place, unlike multiply, which relies on no other object sharing this OpenFHE
    // ciphertext.
    openFheCall([&] { ofHe.getFields().cryptoContext->EvalSquareInPlace(handle->c); });
  }
  if (!ofHe.getTraits().defersRescale())
    rescale();
}

void OpenFheDcrtCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  // The result carries the product of both scales; bringing it down again is left to the caller,
  // as multiplyPlain does.
  validateNotEmpty("multiplyPlainRaw");
  const auto& o = plainOperand(p);
  NorvantaTimer timer(T_MULT_PLAIN);
  handle->c = openFheCall([&] { return ofHe.getFields().cryptoContext->EvalMult(handle->c, o.getHandle().p); });
}

void OpenFheDcrtCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  Section section(S_MULTIPLY_PLAIN);
  validateNotEmpty("multiplyPlain");
  // Called only for its checks, so that a wrong plaintext is reported ahead of a chain index of 0.
  plainOperand(p);
  // The rescale that follows refuses chain index 0; refusing before the product
  // keeps the ciphertext unchanged.
  validateNotCIZero();
  multiplyPlainRaw(p);
  rescale();
}

void OpenFheDcrtCiphertext::multiplyScalar(double scalar)
{
  Section section(S_MUL_SCALAR_DOUBLE);
  validateNotEmpty("multiplyScalar");
  validateNotCIZero();
  // OpenFHE encodes a factor at the scale of the level, not at the ciphertext's own scale, hence
  // getEncodingScale here where addScalar uses getScale.
  if (!isBgv(ofHe))
    ofHe.validateScaledValueFits(std::abs(scalar), ofHe.getEncodingScale(getChainIndex()),
                                 getChainIndex());
  {
    NorvantaTimer timer(T_MULT_DOUBLE);
    handle->c = openFheCall([&] { return ofHe.getFields().cryptoContext->EvalMult(handle->c, scalar); });
  }
  if (ofHe.getTraits().defersRescale()) {
    NorvantaTimer timer(T_MOD_REDUCE);
    openFheCall([&] { ofHe.getFields().cryptoContext->ModReduceInPlace(handle->c); });
  } else {
    rescale();
  }
}

// On CKKS the polynomials are multiplied by a plain integer, with nothing encoded. Scale and level
// therefore stay the same, no rescale follows, and the call also works at chain index 0.
void OpenFheDcrtCiphertext::multiplyScalar(long scalar)
{
  if (isBgv(ofHe)) {
    AbstractCiphertext::multiplyScalar(scalar);
    return;
  }
  validateNotEmpty("multiplyScalar");
  NorvantaTimer timer(T_MULT_INT);
  // |LONG_MIN| is 2^63, which fits the unsigned argument.
  uint64_t magnitude = scalar < 0 ? 0 - static_cast<uint64_t>(scalar) : static_cast<uint64_t>(scalar);
  const auto& cc = ofHe.getFields().cryptoContext;
  openFheCall([&] { cc->GetScheme()->MultByIntegerInPlace(handle->c, magnitude); });
  // The sign is applied separately because the multiplier is unsigned: for -3 the ciphertext is
  // multiplied by 3 and then negated.
  if (scalar < 0)
    openFheCall([&] { cc->EvalNegateInPlace(handle->c); });
}

void OpenFheDcrtCiphertext::relinearize()
{
  validateNotEmpty("relinearize");
  // Two polynomials are already the relinearised form, so a repeated call does nothing and needs
  // no key.
  if (getSize() == 2)
    return;
  NorvantaTimer timer(T_RELIN);
  openFheCall([&] { ofHe.getFields().cryptoContext->RelinearizeInPlace(handle->c); });
}

void OpenFheDcrtCiphertext::rescaleRaw()
{
  validateNotEmpty("rescaleRaw");
  // OpenFHE's BGV scaling drops the level of a product at once and its rescale does
  // nothing; refusing chain index 0 here would fail a product that succeeded.
  if (isBgv(ofHe))
    return;
  validateNotCIZero();
  NorvantaTimer timer(T_RESCALE);
  openFheCall([&] { ofHe.getFields().cryptoContext->RescaleInPlace(handle->c); });
}

void OpenFheDcrtCiphertext::rescale() { rescaleRaw(); }

// -------------------------------------------------------------- metadata

void OpenFheDcrtCiphertext::setScale(double scale)
{
  validateNotEmpty("setScale");
  // Changes only the recorded factor, not the polynomials, so the caller must pass the scale the
  // data really has.
  handle->c->SetScalingFactor(scale);
}

double OpenFheDcrtCiphertext::getScale() const
{
  validateNotEmpty("getScale");
  return handle->c->GetScalingFactor();
}

uint64_t OpenFheDcrtCiphertext::getSize() const
{
  validateNotEmpty("getSize");
  return handle->c->GetElements().size();
}

int64_t OpenFheDcrtCiphertext::getEstimatedMemoryUsageBytes() const
{
  // Must come first, since getChainIndex and getSize throw on an empty ciphertext.
  if (isEmpty())
    return 0;
  const int64_t ringDegree = 2 * static_cast<int64_t>(slotCount());
  // Counts 8 bytes per coefficient, for chain index + 1 primes in each polynomial. With 8192
  // slots, chain index 3 and two polynomials this is 16384 * 4 * 8 * 2 = 1048576 bytes. The 64-bit
  // ring degree comes first so that the whole product is computed in 64 bits.
  return ringDegree * (getChainIndex() + 1) * 8 * static_cast<int64_t>(getSize());
}

int OpenFheDcrtCiphertext::getChainIndex() const
{
  validateNotEmpty("getChainIndex");
  // Levels count up as primes are used while chain indices count down: with a top index of 7,
  // level 2 is chain index 5.
  return ofHe.openFheLevelToChainIndex(static_cast<uint32_t>(handle->c->GetLevel()));
}

int OpenFheDcrtCiphertext::slotCount() const { return ofHe.slotCount(); }

bool OpenFheDcrtCiphertext::isEmpty() const { return handle->c == nullptr; }

std::shared_ptr<OpenFheDcrtEncoder> OpenFheDcrtCiphertext::getEncoder() const
{
  return std::dynamic_pointer_cast<OpenFheDcrtEncoder>(ofHe.getEncoder());
}

void OpenFheDcrtCiphertext::conjugate()
{
  throw std::runtime_error("OpenFheDcrtCiphertext::conjugate - not implemented");
}

void OpenFheDcrtCiphertext::conjugateRaw()
{
  throw std::runtime_error("OpenFheDcrtCiphertext::conjugateRaw - not implemented");
}

// ------------------------------------------------------- rotation, levels

void OpenFheDcrtCiphertext::rotate(int n)
{
  Section section(S_ROTATE);
  validateNotEmpty("rotate");
  std::vector<int> steps;
  if (!ofHe.composeRotate(n, steps))
    throw std::runtime_error("The used OpenFhe configuration does not support the required rotate. Try "
                             "adding the required rotate prior to the OpenFheHeContext initialization.");
  // No steps means the rotation changes nothing, so the ciphertext is left alone.
  if (steps.empty())
    return;
  const auto& cc = ofHe.getFields().cryptoContext;
  // The steps run one after another on a local handle, so 4 followed by 1 rotates by 5 in all. If
  // one of them throws, the ciphertext keeps its unrotated value.
  OpenFheCiphertextHandle res = handle->c;
  for (int s : steps) {
    NorvantaTimer timer(T_ROTATE);
    res = openFheCall([&] { return cc->EvalRotate(res, s); });
  }
  handle->c = std::move(res);
}

void OpenFheDcrtCiphertext::setChainIndex(int chainIndex)
{
  Section section(S_SET_CHAIN_INDEX);
  validateNotEmpty("setChainIndex");
  if (chainIndex < 0)
    throw std::invalid_argument("Can't set the chain index below 0, and asked to set it to " +
                                std::to_string(chainIndex));
  uint32_t target = ofHe.chainIndexToOpenFheLevel(chainIndex);
  uint32_t level = static_cast<uint32_t>(handle->c->GetLevel());
  // A ciphertext already at the target is not touched, so a product there keeps its pending
  // rescale.
  if (target == level)
    return;
  // Compared as signed chain indices, because an index above the top one would wrap to a huge
  // unsigned level and look like a permitted drop.
  if (chainIndex > getChainIndex())
    throw std::invalid_argument("Can't increase chain index");
  NorvantaTimer timer(T_LEVEL_REDUCE);
  const OpenFheCryptoContext& cc = ofHe.getFields().cryptoContext;
  if (isBgv(ofHe)) {
    // For BGV the surplus towers are simply dropped: going from level 2 to level 4 removes two.
    openFheCall([&] { cc->GetScheme()->LevelReduceInternalInPlace(handle->c, target - level); });
    return;
  }
  handle->c = openFheCall([&] { return ckksAtLevel(cc, handle->c, target); });
}

// ------------------------------------------------------------------ saving

std::streamoff OpenFheDcrtCiphertext::save(std::ostream& out) const
{
  NorvantaTimer timer(S_SAVE);
  validateNotEmpty("save");
  std::streampos start = out.tellp();
  OpenFheIo::save(out, handle->c);
  // The size is the difference of two stream positions, so the stream has to support tellp.
  return out.tellp() - start;
}

// Reads into a local ciphertext and replaces the handle only after the last check, so a refused
// load leaves the present value in place. Returns the number of bytes read, taken from the
// stream's positions.
std::streamoff OpenFheDcrtCiphertext::load(std::istream& in)
{
  NorvantaTimer timer(S_LOAD);
  std::streampos start = in.tellg();
  const OpenFheFields& f = ofHe.getFields();
  if (!f.cryptoContext)
    throw std::runtime_error(HE_CONTEXT_NOT_INITIALIZED);
  OpenFheCiphertextHandle c = OpenFheIo::loadCiphertext(in, f.cryptoContext);

  // Saved data is untrusted: the ciphertext must be one of this context, with a
  // level and towers that fit its chain, before it replaces the handle.
  if (!f.keys.publicKey || c->GetKeyTag() != f.keys.publicKey->GetKeyTag())
    throw std::runtime_error("The saved ciphertext was not encrypted under the keys of this OpenFHE context");
  if (!sameCryptoContext(c->GetCryptoContext(), f.cryptoContext))
    throw std::runtime_error("The saved ciphertext belongs to another OpenFHE crypto context");
  int top = ofHe.getTopChainIndex();
  size_t level = c->GetLevel();
  // Has to precede the tower count below, whose unsigned subtraction relies on a bounded level.
  if (level > static_cast<size_t>(top))
    throw std::runtime_error("The saved ciphertext has level " + std::to_string(level) +
                             ", beyond the last level " + std::to_string(top) + " of the context");
  const auto& elements = c->GetElements();
  // Two polynomials are the relinearised form and three the result of one multiplyRaw; a larger
  // unrelinearised product can be saved but is not accepted here.
  if (elements.size() < 2 || elements.size() > 3)
    throw std::runtime_error("The saved ciphertext has " + std::to_string(elements.size()) +
                             " polynomials: expected 2 or 3");
  // The towers of the context's fresh ciphertexts less one per level dropped.
  size_t towers = f.cryptoContext->GetElementParams()->GetParams().size() - level;
  uint32_t ringDim = f.cryptoContext->GetRingDimension();
  // With 8 towers in the context's parameters and level 3, each polynomial must have exactly 5.
  for (const auto& e : elements)
    if (e.GetNumOfElements() != towers || e.GetRingDimension() != ringDim)
      throw std::runtime_error("The saved ciphertext's polynomials do not fit its level and the context");
  double scale = c->GetScalingFactor();
  // isfinite turns away NaN and infinity, the second test zero and negative values; ckksAtLevel
  // later divides by this scale.
  if (!std::isfinite(scale) || !(scale > 0))
    throw std::runtime_error("The saved ciphertext has an invalid scale");
  // Degree 1 is a rescaled ciphertext and degree 2 a product awaiting its rescale, the two cases
  // ckksAtLevel tells apart.
  if (c->GetNoiseScaleDeg() < 1 || c->GetNoiseScaleDeg() > 2)
    throw std::runtime_error("The saved ciphertext has an invalid noise scale degree " +
                             std::to_string(c->GetNoiseScaleDeg()));
  std::streamoff n = in.tellg() - start;
  handle->c = std::move(c);
  return n;
}

} // namespace norvanta
