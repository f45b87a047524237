/*
 * Moves data between value vectors, plaintexts and ciphertexts for the lattigo backend. Encoding
 * and decoding go through LattigoEncoding, while encryption and decryption use the encryptor and
 * decryptor fetched from the context. Arguments are first cast to the backend's own types and
 * checked against this encoder's context, and the library is called after that. Results are built
 * in full before the destination's setter runs, so an exception on the way there leaves the
 * destination as it was.
 */
#include "norvanta/hebase/lattigo/LattigoEncoder.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/LattigoEncoding.h"
#include "norvanta/hebase/lattigo/LattigoPlaintext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/base/NorvantaTimer.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

namespace {

using Section = NorvantaTimer::ScopedPush;

// Objects of another context would mix keys; they are refused before anything
// changes.
void checkSameContext(const HeContext& own, const HeContext& of, const char* what)
{
  // Compares addresses, not parameters: two contexts built with equal settings still count as
  // different.
  if (&own != &of)
    throw std::invalid_argument(std::string("The ") + what +
                                " belongs to another context than the encoder");
}

} // namespace

// Keeps a reference, so the context must outlive the encoder.
LattigoEncoder::LattigoEncoder(const LattigoContext& he) : lattigoContext(he) {}

LattigoEncoder::~LattigoEncoder() = default;

const HeContext& LattigoEncoder::getHeContext() const { return lattigoContext; }

void LattigoEncoder::encode(AbstractPlaintext& res, const std::vector<double>& values,
                            int chainIndex) const
{
  // Each real becomes a complex value with a zero imaginary part, so the overload below does all
  // the checks and marks the plaintext as not complex.
  encode(res, std::vector<std::complex<double>>(values.begin(), values.end()), chainIndex);
}

void LattigoEncoder::encode(AbstractPlaintext& res,
                            const std::vector<std::complex<double>>& values, int chainIndex) const
{
  Section section("LattigoEncoder::encode");
  auto& pt = dynamic_cast<LattigoPlaintext&>(res);
  checkSameContext(lattigoContext, pt.getContext(), "plaintext");
  // Must be resolved before the scale is looked up, because the scale depends on the chain index.
  if (chainIndex == -1)
    chainIndex = lattigoContext.getTopChainIndex();
  double scale = LattigoEncoding::defaultScale(lattigoContext, chainIndex);
  latticpp::Plaintext fresh = LattigoEncoding::encode(lattigoContext, values, chainIndex, scale);
  // One nonzero imaginary part is enough: {1, 2+0.5i} sets the flag, {1, 2} does not.
  bool complex = std::any_of(values.begin(), values.end(),
                             [](const std::complex<double>& v) { return v.imag() != 0; });
  pt.setPlaintext(std::move(fresh), chainIndex, complex);
}

std::vector<double> LattigoEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  // Imaginary parts are dropped without a check, so a slot holding 2+3i gives 2.
  std::vector<std::complex<double>> z = decodeComplex(src);
  std::vector<double> re;
  re.reserve(z.size());
  for (const auto& v : z)
    re.push_back(v.real());
  return re;
}

std::vector<std::complex<double>> LattigoEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  const auto& pt = dynamic_cast<const LattigoPlaintext&>(src);
  checkSameContext(lattigoContext, pt.getContext(), "plaintext");
  return LattigoEncoding::decode(lattigoContext, pt.getPlaintext());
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
  // Without a secret key this throws before the destination is touched.
  latticpp::Plaintext res =
      latticpp::decryptNew(lattigoContext.getLattigoDecryptor(), ct.getCiphertext());
  // A decrypted plaintext is at the ciphertext's level.
  pt.setPlaintext(std::move(res), ct.getChainIndex());
}


} // namespace norvanta
