/*
 * Holds one OpenFHE plaintext behind a handle and moves it between chain indices and streams.
 * Neither setChainIndex nor load edits the packed polynomial: both obtain plain numbers, by
 * decoding or from the stream, and have a temporary OpenFheDcrtEncoder encode them into this
 * object. A null pointer inside the handle marks the empty state, which the methods that read the
 * plaintext refuse through validateNotEmpty.
 */
#include "norvanta/hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "norvanta/hebase/openfhe/OpenFheContext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtEncoder.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"

#include <exception>
#include <stdexcept>

namespace norvanta {

namespace {

// The most values a saved plaintext may hold.
constexpr int32_t MAX_SAVED_VALUES = 100000;

} // namespace

// The handle is allocated at once and starts with a null plaintext, so getHandle() can be
// dereferenced on an empty object.
OpenFheDcrtPlaintext::OpenFheDcrtPlaintext(const OpenFheContext& he)
    : AbstractPlaintext(he), ofHe(he), handle(std::make_unique<Handle>())
{
}

// Defined here because unique_ptr needs the complete Handle type to delete it, and the header only
// declares it.
OpenFheDcrtPlaintext::~OpenFheDcrtPlaintext() = default;

bool OpenFheDcrtPlaintext::isEmptyHandle() const { return handle->p == nullptr; }

void OpenFheDcrtPlaintext::validateNotEmpty(const char* op) const
{
  if (isEmpty())
    throw std::runtime_error(std::string(op) + " - the plaintext is empty");
}

std::shared_ptr<AbstractPlaintext> OpenFheDcrtPlaintext::doClone() const
{
  auto res = std::make_shared<OpenFheDcrtPlaintext>(ofHe);
  res->handle->p = handle->p;
  return res;
}

int OpenFheDcrtPlaintext::getChainIndex() const
{
  validateNotEmpty("OpenFheDcrtPlaintext::getChainIndex");
  // OpenFHE levels count up as primes are dropped while the chain index falls towards 0, hence the
  // conversion.
  return ofHe.openFheLevelToChainIndex(static_cast<uint32_t>(handle->p->GetLevel()));
}

void OpenFheDcrtPlaintext::setChainIndex(int chainIndex)
{
  validateNotEmpty("OpenFheDcrtPlaintext::setChainIndex");
  if (chainIndex == getChainIndex())
    return;
  // decodeDouble returns its own vector, so the values outlive the plaintext that encode replaces.
  // A scale written by setScale is not carried over, and clones stay at the old chain index.
  OpenFheDcrtEncoder encoder(ofHe);
  std::vector<double> values = encoder.decodeDouble(*this);
  encoder.encode(*this, values, chainIndex);
}

void OpenFheDcrtPlaintext::setScale(double scale)
{
  validateNotEmpty("OpenFheDcrtPlaintext::setScale");
  handle->p->SetScalingFactor(scale);
}

double OpenFheDcrtPlaintext::getScale() const
{
  validateNotEmpty("OpenFheDcrtPlaintext::getScale");
  return handle->p->GetScalingFactor();
}

int OpenFheDcrtPlaintext::slotCount() const { return ofHe.slotCount(); }

std::streamoff OpenFheDcrtPlaintext::save(std::ostream& out) const
{
  validateNotEmpty("OpenFheDcrtPlaintext::save");
  const lbcrypto::Plaintext& pt = handle->p;
  // load encodes with noise scale degree 1 and the stream has no field for the degree, so any
  // other degree would be lost.
  always_assert(pt->GetNoiseScaleDeg() == 1);
  std::streampos start = out.tellp();
  // Three values take 4 bytes of chain index, 4 of count and 24 of doubles, 32 in all.
  BinIoUtils::writeInt32(out, getChainIndex());
  // OpenFHE has no real values of an integer-packed plaintext; doubles hold the
  // BGV residues of any 32-bit plaintext modulus exactly.
  BinIoUtils::writeDoubleVector(out, OpenFheDcrtEncoder(ofHe).decodeDouble(*this));
  BinIoUtils::checkStream(out, "Writing an OpenFHE plaintext");
  return out.tellp() - start;
}

std::streamoff OpenFheDcrtPlaintext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  int32_t chainIndex = BinIoUtils::readInt32(in);
  std::vector<double> values = BinIoUtils::readDoubleVector(in, MAX_SAVED_VALUES);
  BinIoUtils::checkStream(in, "Reading an OpenFHE plaintext");
  // encode tests the index and the count too, but with std::invalid_argument; testing them here
  // reports bad saved data as std::runtime_error.
  int top = ofHe.getTopChainIndex();
  if (chainIndex < 0 || chainIndex > top)
    throw std::runtime_error("Invalid chain index " + std::to_string(chainIndex) +
                             " in a saved OpenFHE plaintext: expected 0 to " + std::to_string(top));
  if (values.empty() || values.size() > static_cast<size_t>(slotCount()))
    throw std::runtime_error("Invalid number of values " + std::to_string(values.size()) +
                             " in a saved OpenFHE plaintext: expected 1 to " + std::to_string(slotCount()));
  // What is left for encode to refuse is the values themselves, such as a NaN. The original
  // exception stays nested inside the new one.
  try {
    OpenFheDcrtEncoder(ofHe).encode(*this, values, chainIndex);
  } catch (const std::invalid_argument& e) {
    std::throw_with_nested(std::runtime_error(
        std::string("Invalid values in a saved OpenFHE plaintext: ") + e.what()));
  }
  return in.tellg() - start;
}

} // namespace norvanta
