#include "norvanta/hebase/lattigo/LattigoPlaintext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

#include <stdexcept>

namespace norvanta {

namespace {

using Section = NorvantaTimer::ScopedPush;

// The largest count a saved plaintext may claim, before it is compared with
// the slot count.
constexpr int32_t MAX_SAVED_VALUES = 100000;

std::vector<double> decodeAll(const LattigoContext& he, const latticpp::Plaintext& pt)
{
  latticpp::Parameters p = he.getParameters();
  return latticpp::decode(he.getLattigoEncoder(), pt,
                          static_cast<uint64_t>(latticpp::logSlots(p)));
}

latticpp::Plaintext encodeAt(const LattigoContext& he, const std::vector<double>& values,
                             int chainIndex)
{
  latticpp::Plaintext pt = latticpp::newPlaintext(he.getParameters(), chainIndex);
  latticpp::encode(he.getLattigoEncoder(), values, pt);
  return pt;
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

void LattigoPlaintext::setPlaintext(latticpp::Plaintext p, int newChainIndex)
{
  plaintext = std::move(p);
  chainIndex = newChainIndex;
}

void LattigoPlaintext::setPlaintext(latticpp::Plaintext p) { plaintext = std::move(p); }

std::streamoff LattigoPlaintext::save(std::ostream& out) const
{
  Section section("LattigoPlaintext::save");
  Section inner("Lattigo::Plaintext::save");
  std::streampos start = out.tellp();
  std::vector<double> values = decodeAll(lattigoContext, plaintext);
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
  latticpp::Plaintext pt = encodeAt(lattigoContext, values, ci);
  plaintext = std::move(pt);
  chainIndex = ci;
  return in.tellg() - start;
}

void LattigoPlaintext::setChainIndex(int newChainIndex)
{
  std::vector<double> values = decodeAll(lattigoContext, plaintext);
  plaintext = encodeAt(lattigoContext, values, newChainIndex);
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

} // namespace norvanta
