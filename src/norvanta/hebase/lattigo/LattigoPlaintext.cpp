/*
 * Keeps one library plaintext with the chain index it was encoded at, and moves its values between
 * memory, streams and chain levels. Saving decodes to real numbers and loading encodes them again,
 * so a stream carries values rather than polynomials, and a reloaded plaintext takes the default
 * scale of its level. A change of chain index makes the same round trip through LattigoEncoding.
 * The plaintext, its chain index and its complex flag describe one another, so they have to stay
 * in step.
 */
#include "norvanta/hebase/lattigo/LattigoPlaintext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/LattigoEncoding.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"

#include <stdexcept>

namespace norvanta {

namespace {

using Section = NorvantaTimer::ScopedPush;

// The largest count a saved plaintext may claim, before it is compared with
// the slot count.
constexpr int32_t MAX_SAVED_VALUES = 100000;

std::vector<double> realParts(const std::vector<std::complex<double>>& z)
{
  std::vector<double> re;
  re.reserve(z.size());
  for (const auto& v : z)
    re.push_back(v.real());
  return re;
}

} // namespace

LattigoPlaintext::LattigoPlaintext(const LattigoContext& he)
    : AbstractPlaintext(he), lattigoContext(he)
{
}

LattigoPlaintext::LattigoPlaintext(const LattigoPlaintext& src) = default;

LattigoPlaintext::~LattigoPlaintext() = default;

std::shared_ptr<AbstractPlaintext> LattigoPlaintext::doClone() const
{
  Section section("LattigoPlaintext::doClone");
  return std::make_shared<LattigoPlaintext>(*this);
}

void LattigoPlaintext::setPlaintext(latticpp::Plaintext p, int newChainIndex, bool complex)
{
  plaintext = std::move(p);
  chainIndex = newChainIndex;
  complexValued = complex;
}

// The chain index and the complex flag stay as they were, so `p` has to match both.
void LattigoPlaintext::setPlaintext(latticpp::Plaintext p) { plaintext = std::move(p); }

std::streamoff LattigoPlaintext::save(std::ostream& out) const
{
  Section section("LattigoPlaintext::save");
  Section inner("Lattigo::Plaintext::save");
  // The saved form holds real values only: imaginary parts would be lost.
  if (complexValued)
    throw std::runtime_error("A lattigo plaintext of complex values cannot be saved: its saved "
                             "form holds real values only");
  std::streampos start = out.tellp();
  // Decoding comes before the first write, so a decode that throws leaves the stream untouched.
  std::vector<double> values = realParts(LattigoEncoding::decode(lattigoContext, plaintext));
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeDoubleVector(out, values);
  BinIoUtils::checkStream(out, "Writing a lattigo plaintext");
  return out.tellp() - start;
}

std::streamoff LattigoPlaintext::load(std::istream& in)
{
  Section section("LattigoPlaintext::load");
  Section inner("Lattigo::Plaintext::load");
  std::streampos start = in.tellg();
  int32_t ci = BinIoUtils::readInt32(in);
  BinIoUtils::checkStream(in, "Reading a lattigo plaintext");
  int top = lattigoContext.getTopChainIndex();
  if (ci < 0 || ci > top)
    throw std::runtime_error("A saved lattigo plaintext at chain index " + std::to_string(ci) +
                             " lies outside the context's 0 to " + std::to_string(top));
  std::vector<double> values = BinIoUtils::readDoubleVector(in, MAX_SAVED_VALUES);
  if (values.size() > static_cast<size_t>(lattigoContext.slotCount()))
    throw std::runtime_error("A saved lattigo plaintext of " + std::to_string(values.size()) +
                             " values exceeds the context's " +
                             std::to_string(lattigoContext.slotCount()) + " slots");
  // A power of two shares no bit with its predecessor: 8 & 7 is 0 and passes, 6 & 5 is 4 and is
  // refused. Zero would pass that test too, hence the separate check for empty.
  if (values.empty() || (values.size() & (values.size() - 1)) != 0)
    throw std::invalid_argument("Invalid input length for encodeNew");
  // The result goes into a local first, so an encode that throws leaves the members alone. The
  // stream holds no scale, so the level's default is used.
  latticpp::Plaintext pt = LattigoEncoding::encode(
      lattigoContext, std::vector<std::complex<double>>(values.begin(), values.end()), ci,
      LattigoEncoding::defaultScale(lattigoContext, ci));
  plaintext = std::move(pt);
  chainIndex = ci;
  complexValued = false;
  return in.tellg() - start;
}

void LattigoPlaintext::setChainIndex(int newChainIndex)
{
  // The new plaintext is complete before it replaces the old one, and the index follows last, so a
  // refused index changes neither. The complex flag stays valid because decoding keeps the
  // imaginary parts.
  plaintext = LattigoEncoding::encode(lattigoContext,
                                      LattigoEncoding::decode(lattigoContext, plaintext),
                                      newChainIndex,
                                      LattigoEncoding::defaultScale(lattigoContext, newChainIndex));
  chainIndex = newChainIndex;
}

int LattigoPlaintext::getChainIndex() const { return chainIndex; }

void LattigoPlaintext::setScale(double)
{
  throw std::runtime_error("LattigoPlaintext::setScale - Not implemented");
}

double LattigoPlaintext::getScale() const
{
  return latticpp::paramsScale(lattigoContext.getParameters());
}

int LattigoPlaintext::slotCount() const { return lattigoContext.slotCount(); }

int64_t LattigoPlaintext::getEstimatedMemoryUsageBytes() const
{
  if (isEmpty())
    return 0;
  // With 8192 slots at chain index 7 this is 2 * 8192 * 8 * 8 = 1048576 bytes. The cast comes
  // early so that the product is formed in 64 bits.
  return 2 * static_cast<int64_t>(slotCount()) * (getChainIndex() + 1) * 8;
}

} // namespace norvanta
