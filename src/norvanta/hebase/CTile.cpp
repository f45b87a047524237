/*
 * Wraps one backend ciphertext and adds the rules shared by all backends around each call to it.
 * An operation first checks its operands, then bootstraps automatically where its gate multiplies,
 * checks that a chain index is left where the gate lowers it, brings the operands to one chain
 * index, and only then calls the backend. The forward templates hold this sequence, and a macro
 * list creates the public operations from them. Operands that must change are replaced by
 * temporary copies, while this tile is changed in place. Generic Tile arguments reach the typed
 * operations by double dispatch.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/Progress.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"
#include "norvanta/base/Warnings.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta {

namespace {

// Runs during static initialization, so the loader is registered without an explicit call; the
// name is the one getClassNameImpl returns and loadCTile asks for.
const bool registeredCTile = Saveable::registerLoader<CTile>("CTile");

} // namespace

CTile::CTile(const HeContext& he) : impl(he.createAbstractCipher()) {}

// Clones the backend ciphertext, so an in-place operation on one tile cannot show through in its
// copy.
CTile::CTile(const CTile& src) : Tile(), impl(src.impl->doClone()) {}

// The source is left without a backend object. Nearly every method dereferences impl, so a
// moved-from tile may only be destroyed or assigned to.
CTile::CTile(CTile&& src) noexcept : Tile(), impl(std::move(src.impl)) {}

CTile& CTile::operator=(const CTile& src)
{
  if (this != &src)
    impl = src.impl->doClone();
  return *this;
}

CTile& CTile::operator=(CTile&& src) noexcept
{
  // Without this test a self-move could drop the ciphertext the tile holds.
  if (this != &src)
    impl = std::move(src.impl);
  return *this;
}

CTile::~CTile() = default;

void CTile::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

int32_t CTile::getContextId() const { return getHeContext().getContextId(); }

std::unique_ptr<Tile> CTile::clone() const { return std::make_unique<CTile>(*this); }

std::shared_ptr<Tile> CTile::cloneSharedPtr() const { return std::make_shared<CTile>(*this); }

int64_t CTile::getEstimatedMemoryUsageBytes() const { return impl->getEstimatedMemoryUsageBytes(); }

void CTile::reduceChainIndex()
{
  const HeContext& he = getHeContext();
  // An empty tile has no index to check against, so the call goes straight to the backend. For a
  // filled tile at index 0 the value handed to the check is -1.
  if (he.getTraits().supportsExplicitChainIndices() && !isEmpty())
    he.validateChainIndex(getChainIndex() - 1, getChainIndex());
  impl->reduceChainIndex();
}

void CTile::setChainIndex(int chainIndex)
{
  // Checked here, so that every backend refuses the same way, in the same words.
  const HeContext& he = getHeContext();
  if (he.getTraits().supportsExplicitChainIndices() && !isEmpty())
    he.validateChainIndex(chainIndex, getChainIndex());
  impl->setChainIndex(chainIndex);
}

int CTile::getChainIndex() const { return impl->getChainIndex(); }

void CTile::setScale(double scale)
{
  HeUtils::validateScale(scale);
  impl->setScale(scale);
}

double CTile::getScale() const { return impl->getScale(); }

void CTile::toDevice(DeviceType type, int deviceId)
{
  validateDeviceType(type);
  impl->toDevice(type, deviceId);
}

Device CTile::getCurrentDevice() const { return impl->getCurrentDevice(); }

int CTile::slotCount() const { return impl->slotCount(); }

bool CTile::isEncrypted() const { return true; }

// This and the next five methods are the second half of the double dispatch that addTile and its
// siblings start: the dynamic type of the operand is known here, so the overload for a ciphertext
// operand is picked.
void CTile::addTo(CTile& target) const { target.add(*this); }

void CTile::addToRaw(CTile& target) const { target.addRaw(*this); }

void CTile::subFrom(CTile& target) const { target.sub(*this); }

void CTile::subFromRaw(CTile& target) const { target.subRaw(*this); }

void CTile::multiplyToRaw(CTile& target) const { target.multiplyRaw(*this); }

void CTile::multiplyTo(CTile& target) const { target.multiply(*this); }

const HeContext& CTile::getHeContext() const { return impl->getContext(); }

uint64_t CTile::getSize() const { return impl->getSize(); }

bool CTile::isEmpty() const { return impl->isEmpty(); }

void CTile::validateNotAtChainIndexZero(const char* operation) const
{
  // Emptiness is tested before the index is read, and backends without explicit chain indices skip
  // the rule altogether.
  if (getHeContext().getTraits().supportsExplicitChainIndices() && !isEmpty() &&
      getChainIndex() == 0)
    throw std::invalid_argument(std::string("This tile is at chain index 0: ") + operation +
                                " needs a chain index left to rescale into");
}

void CTile::multiplyImaginaryUnit()
{
  validateNotEmpty();
  impl->multiplyImaginaryUnit();
}

void CTile::nullifyImaginaryPart()
{
  validateNotEmpty();
  impl->nullifyImaginaryPart();
}

void CTile::multiplyByChangingScale(double factor)
{
  validateNotEmpty();
  HeUtils::validateFinite(factor);
  impl->multiplyByChangingScale(factor);
}

// ------------------------------------------------- automatic bootstrapping

void CTile::handleAutomaticBs()
{
  const HeContext& he = getHeContext();
  if (!he.getAutomaticBootstrapping())
    return;
  // Only equality triggers a bootstrap: with a minimum of 3, a tile at index 3 is bootstrapped and
  // one at 4 is not.
  if (getChainIndex() == he.getMinChainIndexForBootstrapping())
    bootstrap();
}

std::shared_ptr<CTile> CTile::handleAutomaticBs(const CTile& other)
{
  // This tile goes first and in place. When other is this same tile, as in a squaring, its index
  // is read below after that bootstrap, so a refreshed tile is not bootstrapped a second time.
  handleAutomaticBs();
  const HeContext& he = getHeContext();
  if (!he.getAutomaticBootstrapping())
    return nullptr;
  if (other.getChainIndex() != he.getMinChainIndexForBootstrapping())
    return nullptr;
  // The operand is const and belongs to the caller, so a copy is bootstrapped and returned;
  // nullptr tells the caller to go on with the original.
  auto copy = std::make_shared<CTile>(other);
  copy->bootstrap();
  return copy;
}

// ------------------------------------------------------ chain-index matching

std::shared_ptr<CTile> CTile::makeChainIndexesEqual(const CTile& other)
{
  // Such a backend lowers the higher operand itself, so both tiles stay as they are.
  if (getHeContext().getTraits().automaticallyMatchChainIndicesReduce())
    return nullptr;
  int c = getChainIndex();
  int d = other.getChainIndex();
  // The higher operand comes down to the lower. With this tile at 3 and the other at 5, a copy of
  // the other is set to 3 and returned; with 5 and 3, this tile itself is lowered to 3 and nullptr
  // is returned.
  if (c < d) {
    auto copy = std::make_shared<CTile>(other);
    copy->setChainIndex(c);
    return copy;
  }
  if (d < c)
    setChainIndex(d);
  return nullptr;
}

std::shared_ptr<PTile> CTile::makeChainIndexesEqual(const PTile& other) const
{
  // Unlike the ciphertext form, this one leaves the tile alone and adapts the plaintext in both
  // directions, since a plaintext can be encoded again at a higher index.
  const HeTraits& traits = getHeContext().getTraits();
  int c = getChainIndex();
  int d = other.getChainIndex();
  if (d == c)
    return nullptr;
  if (d < c) {
    if (traits.automaticallyMatchChainIndicesIncreasePTile())
      return nullptr;
    // With the tile at 5 and the plaintext at 2, the slot values are decoded and encoded afresh at
    // 5, taking the encoder's default scale there.
    auto dest = std::make_shared<PTile>(getHeContext());
    other.reencode(*dest, c);
    return dest;
  }
  if (traits.automaticallyMatchChainIndicesReduce())
    return nullptr;
  // With the tile at 2 and the plaintext at 5, lowering a copy is enough and no decoding is
  // needed.
  auto copy = std::make_shared<PTile>(other);
  copy->setChainIndex(c);
  return copy;
}

// ------------------------------------------------------- binary operations

namespace {

// The operand to use: the replacement made for it, when there is one.
template <typename T>
const T& pick(const std::shared_ptr<T>& replacement, const T& operand)
{
  // The result may refer into the replacement, so the caller has to keep that shared pointer in a
  // named variable for as long as it uses the reference.
  return replacement ? *replacement : operand;
}

} // namespace

void CTile::validateNotEmpty() const
{
  if (isEmpty())
    throw std::invalid_argument("This ciphertext tile is empty: it holds no ciphertext yet");
}

void CTile::validateOperand(const CTile& other) const
{
  // The context is compared first, so tiles of different contexts are refused as such even if one
  // of them is also empty.
  getHeContext().validateSameContext(other.getHeContext(), "operand");
  if (isEmpty())
    throw std::invalid_argument("This ciphertext tile is empty: it holds no ciphertext yet");
  if (other.isEmpty())
    throw std::invalid_argument("The operand ciphertext tile is empty: it holds no ciphertext "
                                "yet");
}

void CTile::validateOperand(const PTile& other) const
{
  getHeContext().validateSameContext(other.getPlaintext().getContext(), "operand");
  if (isEmpty())
    throw std::invalid_argument("This ciphertext tile is empty: it holds no ciphertext yet");
  if (other.getPlaintext().isEmpty())
    throw std::invalid_argument("The operand plaintext tile is empty: it holds no plaintext "
                                "yet");
}

void CTile::validateRescalable(const CTile* operand) const
{
  if (!getHeContext().getTraits().supportsExplicitChainIndices())
    return;
  // A null operand limits the check to this tile; otherwise either side at index 0 is enough to
  // refuse, because the product takes the lower of the two indexes.
  validateNotAtChainIndexZero("a multiplication");
  if (operand != nullptr && operand->getChainIndex() == 0)
    throw std::invalid_argument("The operand is at chain index 0: a multiplication needs a "
                                "chain index left to rescale into");
}

CTile CTile::getMultiply(const CTile& other) const
{
  // The in-place form may bootstrap or lower its left side; working on a copy keeps this tile as
  // it was. The other get methods rely on the same pattern.
  CTile res(*this);
  res.multiply(other);
  return res;
}

CTile CTile::getMultiplyRaw(const CTile& other) const
{
  CTile res(*this);
  res.multiplyRaw(other);
  return res;
}

CTile CTile::getMultiplyPlain(const PTile& other) const
{
  CTile res(*this);
  res.multiplyPlain(other);
  return res;
}

CTile CTile::getMultiplyPlainRaw(const PTile& other) const
{
  CTile res(*this);
  res.multiplyPlainRaw(other);
  return res;
}

CTile CTile::getConjugate() const
{
  CTile res(*this);
  res.conjugate();
  return res;
}

// The first half of the double dispatch: the virtual call on t finds out what kind of tile it is,
// and its override calls the matching typed operation back on this tile.
void CTile::addTile(const Tile& t) { t.addTo(*this); }

void CTile::addTileRaw(const Tile& t) { t.addToRaw(*this); }

void CTile::subTile(const Tile& t) { t.subFrom(*this); }

void CTile::subTileRaw(const Tile& t) { t.subFromRaw(*this); }

void CTile::multiplyTile(const Tile& t) { t.multiplyTo(*this); }

void CTile::multiplyTileRaw(const Tile& t) { t.multiplyToRaw(*this); }

// ------------------------------------------------------------------ scalars

void CTile::addScalar(int scalar)
{
  validateNotEmpty();
  impl->addScalar(scalar);
}

void CTile::addScalar(double scalar)
{
  validateNotEmpty();
  HeUtils::validateFinite(scalar);
  impl->addScalar(scalar);
}

void CTile::addScalar(const std::complex<double>& scalar)
{
  // A NaN imaginary part is not zero, so it takes the complex path.
  if (scalar.imag() == 0) {
    // A real value takes the double form, which does its own checks.
    addScalar(scalar.real());
    return;
  }
  validateNotEmpty();
  HeUtils::validateFinite(scalar);
  impl->addScalar(scalar);
}

void CTile::multiplyScalar(long scalar)
{
  validateNotEmpty();
  // The gate's traits are known at compile time, so the bootstrap is compiled in only if the gate
  // counts as a multiplication.
  if constexpr (heop::multiplies(heop::Gate::MUL_SCALAR_INT))
    handleAutomaticBs();
  impl->multiplyScalar(scalar);
}

void CTile::multiplyScalar(int scalar)
{
  validateNotEmpty();
  if constexpr (heop::multiplies(heop::Gate::MUL_SCALAR_INT))
    handleAutomaticBs();
  impl->multiplyScalar(scalar);
}

void CTile::multiplyScalar(double scalar)
{
  validateNotEmpty();
  // Has to come before the integer test, so that neither NaN nor an infinity can reach the cast to
  // long.
  HeUtils::validateFinite(scalar);
  // An integral factor is an exact product (MUL_SCALAR_INT), which uses no chain index.
  if (MathUtils::isInt64(scalar)) {
    // For example, 3.0 goes on as the integer 3, while 2.5 stays on the double path below.
    multiplyScalar(static_cast<long>(scalar));
    return;
  }
  if constexpr (heop::multiplies(heop::Gate::MUL_SCALAR_DOUBLE))
    handleAutomaticBs();
  impl->multiplyScalar(scalar);
}

void CTile::multiplyScalar(const std::complex<double>& scalar)
{
  if (scalar.imag() == 0) {
    // Real values step down through the forms: 2+0i becomes 2.0 here and then the integer 2 in the
    // double form. A NaN imaginary part compares unequal to 0 and is refused by the finiteness
    // check below.
    multiplyScalar(scalar.real());
    return;
  }
  validateNotEmpty();
  HeUtils::validateFinite(scalar);
  if constexpr (heop::multiplies(heop::Gate::MUL_SCALAR_COMPLEX))
    handleAutomaticBs();
  impl->multiplyScalar(scalar);
}

// A raw scalar product is a raw plaintext product (PMUL_RAW) of the scalar encoded.
void CTile::multiplyScalarRaw(double scalar)
{
  // There is no integer shortcut here: 3.0 is also multiplied as an encoded value, so the effect
  // on the scale does not depend on whether the factor happens to be integral.
  validateNotEmpty();
  HeUtils::validateFinite(scalar);
  if constexpr (heop::multiplies(heop::Gate::PMUL_RAW))
    handleAutomaticBs();
  impl->multiplyScalarRaw(scalar);
}

void CTile::multiplyScalarRaw(const std::complex<double>& scalar)
{
  if (scalar.imag() == 0) {
    multiplyScalarRaw(scalar.real());
    return;
  }
  validateNotEmpty();
  HeUtils::validateFinite(scalar);
  if constexpr (heop::multiplies(heop::Gate::PMUL_RAW))
    handleAutomaticBs();
  impl->multiplyScalarRaw(scalar);
}

// --------------------------------------------------------------- other ops

void CTile::innerSum() { innerSum(1, slotCount(), false); }

void CTile::innerSum(int rot1, int rot2, bool reverse)
{
  validateNotEmpty();
  impl->innerSum(rot1, rot2, reverse);
}

void CTile::sumExpBySquaringLeftToRight(int n)
{
  validateNotEmpty();
  impl->sumExpBySquaringLeftToRight(n);
}

void CTile::sumExpBySquaringRightToLeft(int n)
{
  validateNotEmpty();
  impl->sumExpBySquaringRightToLeft(n);
}

void CTile::multiplySlots(int rot1, int rot2, bool reverse)
{
  NorvantaTimer::ScopedPush timer("CTile::multiplySlots");
  validateNotEmpty();
  AbstractCiphertext::forEachDoublingRotation(rot1, rot2, reverse, [this](int k) {
    // Runs at each step, since each multiplication may bring the tile down to the bootstrapping
    // minimum. It must precede the clone, or the rotated copy would still hold the state from
    // before the bootstrap.
    handleAutomaticBs();
    std::shared_ptr<AbstractCiphertext> copy = impl->doClone();
    copy->rotate(k);
    // Calls the backend directly and not CTile::multiply. Both factors come from the same
    // ciphertext, so there is no context to compare and no separate operand to bootstrap.
    impl->multiply(*copy);
  });
}

void CTile::multiplySlots() { multiplySlots(1, slotCount(), false); }

void CTile::bootstrap(std::optional<BootstrapConfig> config)
{
  getHeContext().getBootstrapEvaluator().bootstrap(*this, config);
}

void CTile::assertCorrectScale(const std::string& message, double warnEpsilon,
                               double errorEpsilon, bool fix, double targetScale)
{
  // A negative targetScale, not zero, asks for the context's accurate scale at the current chain
  // index.
  double target = targetScale < 0 ? getHeContext().getAccurateScale(getChainIndex()) : targetScale;
  double scale = getScale();
  double diff = std::abs(scale - target);
  // The error tolerance is tested before anything is changed, so a scale too far off throws even
  // when fix is set; a smaller deviation only warns and can then be overwritten with the target.
  if (!MathUtils::isEqual(scale, target, errorEpsilon))
    throw std::runtime_error("ERROR: " + message + ", wrong scale: actual=" +
                             std::to_string(scale) + " expected=" + std::to_string(target) +
                             " diff=" + std::to_string(diff) +
                             " epsilon=" + std::to_string(errorEpsilon));
  if (!MathUtils::isEqual(scale, target, warnEpsilon))
    warn(WarningKind::PRECISION, "CTile",
         message + ", wrong scale: actual=" + std::to_string(scale) +
             " expected=" + std::to_string(target) + " diff=" + std::to_string(diff) +
             " epsilon=" + std::to_string(warnEpsilon));
  if (fix)
    setScale(target);
}

void CTile::clearLastNSlots(int n)
{
  int slots = slotCount();
  // n may equal the slot count, which clears the whole tile.
  if (n < 0 || n > slots)
    throw std::invalid_argument("The number of slots to clear must be in the range [0, " +
                                std::to_string(slots) + "], while the given number is " +
                                std::to_string(n));
  // Returning early avoids a product with an all-ones mask, which would change nothing in the
  // values but could still use up a chain index.
  if (n == 0)
    return;
  // With 8 slots and n = 3 the mask is 1 1 1 1 1 0 0 0, so the product keeps the first five slots
  // and zeroes the last three.
  std::vector<double> mask(slots, 1.0);
  std::fill(mask.end() - n, mask.end(), 0.0);
  const HeContext& he = getHeContext();
  Encoder enc(he);
  PTile p(he);
  enc.encode(p, mask);
  multiplyPlain(p);
}

// ---------------------------------------------------- the ciphertext operations

namespace {

// What `g` needs a lower chain index for, in the words of the refusal.
constexpr const char* chainIndexUse(heop::Gate g)
{
  // A gate that lowers the chain index without multiplying is described as a rescale.
  return heop::multiplies(g) ? "a multiplication" : "a rescale";
}

} // namespace

// What the tiles do around an operation reads the traits on its gate's row (multiplies:
// automatic bootstrapping first; may lose its mask: a fresh encryption of zero after),
// never its cost, so that re-pricing a gate keeps these rules.

template <heop::Gate G>
void CTile::forward(void (AbstractCiphertext::*op)(const AbstractCiphertext&), const CTile& other)
{
  // Comes first, so that a refused operand leaves this tile neither bootstrapped nor lowered.
  validateOperand(other);
  InterruptibleWork::check();
  // Declared outside the conditional block because operand may refer to the copy until the backend
  // call is done.
  std::shared_ptr<CTile> bootstrapped;
  if constexpr (heop::multiplies(G))
    bootstrapped = handleAutomaticBs(other);
  const CTile& operand = pick(bootstrapped, other);
  // Checked after the bootstrap, which may have changed either index, and before matching, which
  // would bring both operands to the lower index and hide which of them was at 0.
  if constexpr (heop::lowersChainIndex(G))
    validateRescalable(&operand);
  // Uses the operand after its bootstrap. The copy stays in matched so that it outlives the
  // backend call on the next line.
  auto matched = makeChainIndexesEqual(operand);
  ((*impl).*op)(*pick(matched, operand).impl);
  // Some gates can leave a ciphertext whose value is readable without the key; adding an
  // encryption of zero masks it again.
  if constexpr (heop::mayLoseItsMask(G))
    impl->encryptZeroIfTransparent();
}

template <heop::Gate G>
void CTile::forward(void (AbstractCiphertext::*op)(const AbstractPlaintext&), const PTile& other)
{
  validateOperand(other);
  InterruptibleWork::check();
  // Only this tile can need a bootstrap, since the other operand is a plaintext.
  if constexpr (heop::multiplies(G))
    handleAutomaticBs();
  // The plaintext's own index is not checked: matching adapts it to the tile, so only the tile's
  // index limits the operation.
  if constexpr (heop::lowersChainIndex(G))
    validateNotAtChainIndexZero(chainIndexUse(G));
  auto matched = makeChainIndexesEqual(other);
  ((*impl).*op)(pick(matched, other).getPlaintext());
  if constexpr (heop::mayLoseItsMask(G))
    impl->encryptZeroIfTransparent();
}

template <heop::Gate G>
void CTile::forward(void (AbstractCiphertext::*op)(int), int offset)
{
  validateNotEmpty();
  InterruptibleWork::check();
  // A whole turn of the slots is no rotation.
  const int m = Tile::mod(offset, slotCount());
  if (m != 0)
    ((*impl).*op)(m);
}

template <heop::Gate G>
void CTile::forward(void (AbstractCiphertext::*op)())
{
  // With no second operand there is nothing to match, but the order stays the same: checks, then
  // bootstrap, then the index test.
  validateNotEmpty();
  InterruptibleWork::check();
  if constexpr (heop::multiplies(G))
    handleAutomaticBs();
  if constexpr (heop::lowersChainIndex(G))
    validateNotAtChainIndexZero(chainIndexUse(G));
  ((*impl).*op)();
}

// Defines one public method for each list entry. The argument kind selects the parameter list by
// token pasting, the gate becomes the template argument, and the type of the member pointer
// decides which forward overload runs. The last column is not used here.
#define NORVANTA_CTILE_FORWARD(name, gate, argument, node)                             \
  void CTile::name NORVANTA_CTILE_PARAMETERS_##argument                                \
  {                                                                                    \
    forward<heop::Gate::gate>(&AbstractCiphertext::name NORVANTA_HE_ARGUMENTS(argument)); \
  }
// An operation added to this list gets its CTile definition here, including the checks of the
// forward template that fits its argument kind.
NORVANTA_HE_CIPHERTEXT_OPERATIONS(NORVANTA_CTILE_FORWARD)
#undef NORVANTA_CTILE_FORWARD

// ----------------------------------------------------------------- saving

void CTile::saveImpl(std::ostream& out) const
{
  // A transparent ciphertext would reveal its value: what is stored is its sum
  // with a fresh encryption of zero, and the tile itself stays as it is.
  if (!impl->isEmpty() && impl->isTransparent()) {
    // The masking happens on a clone because saving is const, so the cost of an extra copy is paid
    // only for transparent ciphertexts.
    std::shared_ptr<AbstractCiphertext> copy = impl->doClone();
    copy->encryptZeroIfTransparent();
    copy->save(out);
    return;
  }
  impl->save(out);
}

void CTile::loadImpl(std::istream& in)
{
  impl->load(in);
  // A loaded tile ends up on the context's default device, whatever device it was on when it was
  // saved.
  Device device = getHeContext().getDefaultDevice();
  impl->toDevice(device.first, device.second);
}

std::string CTile::getClassNameImpl() const { return "CTile"; }

std::shared_ptr<CTile> loadCTile(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<CTile>(he, in, "CTile");
}

std::shared_ptr<CTile> loadCTileFromFile(const HeContext& he, const std::string& path)
{
  // The lambda holds he by reference, which is enough because loadWholeFile returns its result
  // before this call ends.
  return FileUtils::loadWholeFile(path, "ciphertext tile",
                                  [&](std::istream& in) { return loadCTile(he, in); });
}

} // namespace norvanta
