/*
 * Forwards encoding, encryption and decryption to two inner encoders, one for each inner context,
 * so that both halves of a pair come from the same input. Decoding reads the first half alone. The
 * two halves meet only in the diff methods, which decrypt both sides and compare them slot by
 * slot.
 */
#include "norvanta/hebase/mockup/DebugEncoder.h"
#include "norvanta/hebase/mockup/DebugCiphertext.h"
#include "norvanta/hebase/mockup/DebugContext.h"
#include "norvanta/hebase/mockup/DebugPlaintext.h"

#include <stdexcept>

namespace norvanta {

// The context is kept by reference, so it must outlive this encoder.
DebugEncoder::DebugEncoder(const DebugContext& he) : he(he)
{
  e1 = he.getH1().getEncoder();
  e2 = he.getH2().getEncoder();
}

DebugEncoder::~DebugEncoder() = default;

void DebugEncoder::setDefaultScale(double scale)
{
  e1->setDefaultScale(scale);
  e2->setDefaultScale(scale);
}

double DebugEncoder::getDefaultScale(int chainIndex) const
{
  // Asking one side is enough as long as the scale is set through this class, because the setters
  // above and below reach both encoders.
  return e1->getDefaultScale(chainIndex);
}

void DebugEncoder::restoreDefaultScale()
{
  e1->restoreDefaultScale();
  e2->restoreDefaultScale();
}

void DebugEncoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  // The second encoder keeps its own setting, so a later diff compares a first side decrypted
  // under the new setting with a second side that is not affected by it.
  e1->setDecryptAddedNoiseEnabled(enabled);
}

bool DebugEncoder::getDecryptAddedNoiseEnabled() const
{
  return e1->getDecryptAddedNoiseEnabled();
}

void DebugEncoder::setDecryptAddedNoisePrecision(int precision)
{
  e1->setDecryptAddedNoisePrecision(precision);
}

int DebugEncoder::getDecryptAddedNoisePrecision() const
{
  return e1->getDecryptAddedNoisePrecision();
}

void DebugEncoder::encode(AbstractPlaintext& res, const std::vector<double>& values,
                          int chainIndex) const
{
  // A cast to a reference throws on a wrong type, so neither half has been written when the call
  // fails.
  auto& p = dynamic_cast<DebugPlaintext&>(res);
  e1->encode(*p.getP1(), values, chainIndex);
  e2->encode(*p.getP2(), values, chainIndex);
}

void DebugEncoder::encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& values,
                          int chainIndex) const
{
  auto& p = dynamic_cast<DebugPlaintext&>(res);
  e1->encode(*p.getP1(), values, chainIndex);
  e2->encode(*p.getP2(), values, chainIndex);
}

std::vector<double> DebugEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  const auto& p = dynamic_cast<const DebugPlaintext&>(src);
  return e1->decodeDouble(*p.getP1());
}

std::vector<std::complex<double>> DebugEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  const auto& p = dynamic_cast<const DebugPlaintext&>(src);
  return e1->decodeComplex(*p.getP1());
}

void DebugEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  // Both casts come before the first encryption, so a wrong source type also leaves the
  // destination untouched.
  auto& c = dynamic_cast<DebugCiphertext&>(dest);
  const auto& p = dynamic_cast<const DebugPlaintext&>(src);
  e1->encrypt(*c.getC1(), *p.getP1());
  e2->encrypt(*c.getC2(), *p.getP2());
}

void DebugEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  auto& p = dynamic_cast<DebugPlaintext&>(dest);
  const auto& c = dynamic_cast<const DebugCiphertext&>(src);
  e1->decrypt(*p.getP1(), *c.getC1());
  e2->decrypt(*p.getP2(), *c.getC2());
}

std::vector<double> DebugEncoder::diffDouble(const DebugCiphertext& ct) const
{
  std::vector<double> x = e1->decryptDecodeDouble(*ct.getC1());
  std::vector<double> y = e2->decryptDecodeDouble(*ct.getC2());
  // The loop below indexes both vectors up to the size of x, so a shorter y would be read past its
  // end.
  if (x.size() != y.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  std::vector<double> res(x.size());
  // The sign is kept: 1.5 on the first side and 2 on the second give -0.5.
  for (size_t i = 0; i < x.size(); ++i)
    res[i] = x[i] - y[i];
  return res;
}

std::vector<double> DebugEncoder::diffComplex(const DebugCiphertext& ct) const
{
  std::vector<std::complex<double>> z1 = e1->decryptDecodeComplex(*ct.getC1());
  std::vector<std::complex<double>> z2 = e2->decryptDecodeComplex(*ct.getC2());
  if (z1.size() != z2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  std::vector<double> res(z1.size());
  // The modulus drops the direction of the error: 3+4i against 0 gives 5.
  for (size_t i = 0; i < z1.size(); ++i)
    res[i] = std::abs(z1[i] - z2[i]);
  return res;
}

const HeContext& DebugEncoder::getHeContext() const
{
  return he;
}

} // namespace norvanta
