#include "norvanta/hebase/lattigo/LattigoEncoder.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/LattigoPlaintext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

#include <stdexcept>

namespace norvanta {

namespace {

using Section = NorvantaTimer::ScopedPush;

std::vector<double> realParts(const std::vector<std::complex<double>>& values)
{
  std::vector<double> res;
  res.reserve(values.size());
  for (const auto& v : values)
    res.push_back(v.real());
  return res;
}

// Objects of another context would mix keys; they are refused before anything
// changes.
void checkSameContext(const HeContext& own, const HeContext& of, const char* what)
{
  if (&own != &of)
    throw std::invalid_argument(std::string("The ") + what +
                                " belongs to another context than the encoder");
}

} // namespace

LattigoEncoder::LattigoEncoder(const LattigoContext& he) : lattigoContext(he) {}

LattigoEncoder::~LattigoEncoder() = default;

const HeContext& LattigoEncoder::getHeContext() const { return lattigoContext; }

void LattigoEncoder::encode(AbstractPlaintext& res, const std::vector<double>& values,
                            int chainIndex) const
{
  Section section("LattigoEncoder::encode");
  auto& pt = dynamic_cast<LattigoPlaintext&>(res);
  size_t slots = static_cast<size_t>(lattigoContext.slotCount());
  // Values beyond the slots would be lost without a trace: refused, as every
  // backend does.
  if (values.size() > slots)
    throw std::invalid_argument("Cannot encode " + std::to_string(values.size()) +
                                " values into " + std::to_string(slots) + " slots");
  std::vector<double> padded = values;
  padded.resize(slots, 0.0);
  checkSameContext(lattigoContext, pt.getContext(), "plaintext");
  latticpp::Plaintext fresh = latticpp::newPlaintext(lattigoContext.getParameters(), chainIndex);
  latticpp::encode(lattigoContext.getLattigoEncoder(), padded, fresh);
  pt.setPlaintext(std::move(fresh), chainIndex);
}

void LattigoEncoder::encode(AbstractPlaintext& res,
                            const std::vector<std::complex<double>>& values, int chainIndex) const
{
  encode(res, realParts(values), chainIndex);
}

std::vector<double> LattigoEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  const auto& pt = dynamic_cast<const LattigoPlaintext&>(src);
  checkSameContext(lattigoContext, pt.getContext(), "plaintext");
  latticpp::Parameters p = lattigoContext.getParameters();
  return latticpp::decode(lattigoContext.getLattigoEncoder(), pt.getPlaintext(),
                          static_cast<uint64_t>(latticpp::logSlots(p)));
}

std::vector<std::complex<double>> LattigoEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  std::vector<double> re = decodeDouble(src);
  return std::vector<std::complex<double>>(re.begin(), re.end());
}

void LattigoEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  Section section("LattigoEncoder::encrypt");
  auto& ct = dynamic_cast<LattigoCiphertext&>(dest);
  const auto& pt = dynamic_cast<const LattigoPlaintext&>(src);
  checkSameContext(lattigoContext, ct.getContext(), "ciphertext");
  checkSameContext(lattigoContext, pt.getContext(), "plaintext");
  ct.setCiphertext(latticpp::encryptNew(lattigoContext.getLattigoEncryptor(), pt.getPlaintext()));
}

void LattigoEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  Section section("LattigoEncoder::decrypt");
  const auto& ct = dynamic_cast<const LattigoCiphertext&>(src);
  auto& pt = dynamic_cast<LattigoPlaintext&>(dest);
  checkSameContext(lattigoContext, ct.getContext(), "ciphertext");
  checkSameContext(lattigoContext, pt.getContext(), "plaintext");
  latticpp::Plaintext res =
      latticpp::decryptNew(lattigoContext.getLattigoDecryptor(), ct.getCiphertext());
  // A decrypted plaintext is at the ciphertext's level.
  pt.setPlaintext(std::move(res), ct.getChainIndex());
}

void LattigoEncoder::encodeEncrypt(AbstractCiphertext& res,
                                   const std::vector<std::complex<double>>& values,
                                   int chainIndex) const
{
  AbstractEncoder::encodeEncrypt(res, realParts(values), chainIndex);
}

} // namespace norvanta
