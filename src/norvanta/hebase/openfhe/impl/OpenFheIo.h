#pragma once

// Internal to the OpenFHE backend. OpenFHE's binary serialisation of the objects
// inside the backend's saved forms, gathered in one source file: its headers are
// heavy, and reading is where untrusted data meets OpenFHE.

#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace norvanta::OpenFheIo {

using EvalKeyVector = std::vector<lbcrypto::EvalKey<lbcrypto::DCRTPoly>>;
using AutomorphismKeyMap = std::shared_ptr<std::map<uint32_t, lbcrypto::EvalKey<lbcrypto::DCRTPoly>>>;

// Every writer: @throws std::runtime_error if the stream fails.
// Every reader takes the crypto context the object must belong to: crypto
// parameters other than its own are refused before OpenFHE computes anything from
// them, and polynomials must fit its ring dimension and towers.
// @throws std::runtime_error for a short, corrupt, oversized or foreign stream,
// OpenFHE's and cereal's refusals included.

void save(std::ostream& out, const OpenFheCryptoContext& cc);
void save(std::ostream& out, const lbcrypto::PublicKey<lbcrypto::DCRTPoly>& key);
void save(std::ostream& out, const lbcrypto::PrivateKey<lbcrypto::DCRTPoly>& key);
void save(std::ostream& out, const OpenFheCiphertextHandle& c);
void save(std::ostream& out, const lbcrypto::EvalKey<lbcrypto::DCRTPoly>& key);

OpenFheCryptoContext loadCryptoContext(std::istream& in, const OpenFheCryptoContext& expected);

/// Makes the crypto context that saved parameters with the given plaintext modulus
/// must equal; throws to refuse the modulus.
using ReferenceMaker = std::function<OpenFheCryptoContext(PlaintextModulus)>;

/// As loadCryptoContext, for a scheme whose saved requirement does not fix the
/// plaintext modulus: `makeReference` gets the saved one as soon as it is read,
/// before OpenFHE computes anything from the saved parameters.
OpenFheCryptoContext loadCryptoContext(std::istream& in, const ReferenceMaker& makeReference);
lbcrypto::PublicKey<lbcrypto::DCRTPoly> loadPublicKey(std::istream& in, const OpenFheCryptoContext& expected);
lbcrypto::PrivateKey<lbcrypto::DCRTPoly> loadSecretKey(std::istream& in, const OpenFheCryptoContext& expected);
OpenFheCiphertextHandle loadCiphertext(std::istream& in, const OpenFheCryptoContext& expected);
/// One evaluation key (relinearisation or rotation key, or a share of one).
lbcrypto::EvalKey<lbcrypto::DCRTPoly> loadEvalKey(std::istream& in, const OpenFheCryptoContext& expected);

/// Writes the relinearisation keys held under `tag` (a map with that one entry).
/// @throws std::runtime_error if OpenFHE holds none under it.
void saveEvalMultKeys(std::ostream& out, const std::string& tag);

/// Writes the automorphism keys held under `tag`.
/// @throws std::runtime_error if OpenFHE holds none under it.
void saveAutomorphismKeys(std::ostream& out, const std::string& tag);

std::map<std::string, EvalKeyVector> loadEvalMultKeys(std::istream& in, const OpenFheCryptoContext& expected);
std::map<std::string, AutomorphismKeyMap> loadAutomorphismKeys(std::istream& in, const OpenFheCryptoContext& expected);

} // namespace norvanta::OpenFheIo
