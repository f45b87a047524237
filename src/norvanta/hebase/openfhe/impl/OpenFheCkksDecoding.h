#pragma once

// Internal to the OpenFHE backend: includes OpenFHE.

#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"

namespace norvanta {

/// The plaintext of a CKKS ciphertext under `secretKey`: the real parts of its slots, at
/// the ciphertext's level, scale and slot count, as OpenFHE's decryption gives them but
/// for two things it does there. OpenFHE estimates the error of the real parts from the
/// imaginary parts, refuses the decryption where that error passes 2^-5 of the scale
/// (in the polynomial's coefficients: a few units in the slots at 2^15 slots) whatever
/// the values' magnitude, and else adds Gaussian noise of that size to the values.
/// Values of magnitude 4e7 that a context of 32 fractional bits keeps to 2^-21 of
/// themselves err by tens: they were refused, where the context's bits hold them and
/// every other backend returns them within their bound. Here nothing is refused, and a
/// value past what the modulus holds comes back wrapped, as every other backend returns
/// it; the noise is added as OpenFHE adds it (about sqrt 2 times the computation's
/// error), so that decryptions shown to others do not reveal the secret key through
/// their error.
/// @throws std::runtime_error from OpenFHE (a ciphertext of no primes left).
lbcrypto::Plaintext decryptCkks(const OpenFheCryptoContext& cc,
                                const lbcrypto::Ciphertext<lbcrypto::DCRTPoly>& ciphertext,
                                const lbcrypto::PrivateKey<lbcrypto::DCRTPoly>& secretKey);

} // namespace norvanta
