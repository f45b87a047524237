#pragma once

// Internal to the OpenFHE backend: includes OpenFHE. Only the backend's sources
// (and its tests) include this header.

#include "openfhe.h"

#include <string>

namespace norvanta {

using OpenFheCryptoContext = lbcrypto::CryptoContext<lbcrypto::DCRTPoly>;
using OpenFheCiphertextHandle = lbcrypto::Ciphertext<lbcrypto::DCRTPoly>;

/// The OpenFHE state of one context, shared by every class of the backend.
struct OpenFheFields
{
  /// Empty until init or a load.
  OpenFheCryptoContext cryptoContext;

  /// Empty until key generation; a loaded context has no secret key until
  /// loadSecretKey.
  lbcrypto::KeyPair<lbcrypto::DCRTPoly> keys;
};

namespace OpenFheTypesMain {

/// OpenFHE's classical security level for a level in bits: 0 gives HEStd_NotSet,
/// up to 128 (negative values included) HEStd_128_classic, up to 192
/// HEStd_192_classic, up to 256 HEStd_256_classic.
/// @throws std::runtime_error "Security level above 256 not supported".
lbcrypto::SecurityLevel intSecurityToOpenFheSecurity(int bits);

} // namespace OpenFheTypesMain

} // namespace norvanta

namespace norvanta {

/// Whether two crypto contexts are one, or equal in parameters (OpenFHE makes a
/// new object for equal parameters once its list of contexts was cleared).
bool sameCryptoContext(const OpenFheCryptoContext& a, const OpenFheCryptoContext& b);

} // namespace norvanta

#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtPlaintext.h"

namespace norvanta {

struct OpenFheDcrtCiphertext::Handle
{
  /// Empty until encryption, a load or a copy fills it.
  OpenFheCiphertextHandle c;
};

struct OpenFheDcrtPlaintext::Handle
{
  /// Empty until encoding, a load or a decryption fills it; shared by clones.
  lbcrypto::Plaintext p;
};

} // namespace norvanta
