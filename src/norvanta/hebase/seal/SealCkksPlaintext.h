#pragma once

#include "norvanta/hebase/AbstractPlaintext.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace seal {
class Plaintext;
class SEALContext;
class CKKSEncoder;
} // namespace seal

namespace norvanta {

class SealCkksContext;

/// The plaintext of the SEAL CKKS backend: one SEAL plaintext (a polynomial in NTT
/// form at one level of the modulus chain, with its scale). The chain index is not
/// stored but follows from SEAL's parms id. The context must outlive it.
class SealCkksPlaintext : public AbstractPlaintext
{
public:
  /// An empty plaintext of `he`: no level, scale 1.0, all zeroes.
  explicit SealCkksPlaintext(const SealCkksContext& he);
  SealCkksPlaintext(const SealCkksPlaintext& src);
  ~SealCkksPlaintext() override;

  /// Below VERBOSITY_DETAILED the generic summary; above it also the polynomial
  /// per prime, in coefficient form, its statistics and its CRT coefficients.
  /// @throws std::invalid_argument for a detailed print of an empty plaintext.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A deep copy.
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// Writes SEAL's compressed form of the plaintext; returns the bytes written.
  /// @throws std::runtime_error if the stream fails.
  std::streamoff save(std::ostream& out) const override;

  /// Reads SEAL's form, validated against the context; on failure the plaintext is
  /// unchanged.
  /// @throws std::runtime_error for a short, corrupt or invalid stream.
  std::streamoff load(std::istream& in) override;

  /// Moves to `chainIndex`: re-encodes a plaintext that follows accurate scaling or
  /// is raised, mod-switches one lowered at another scale.
  /// @throws std::runtime_error "cannot set the chain index below zero, and asked to
  ///         set to <c>".
  /// @throws std::invalid_argument for an empty plaintext or an index above the top.
  void setChainIndex(int chainIndex) override;

  /// The chain index of the plaintext's level.
  /// @throws std::invalid_argument naming the parms id for an empty plaintext.
  int getChainIndex() const override;

  /// Sets the recorded scale; the data is not touched.
  void setScale(double scale) override;

  /// The recorded scale.
  double getScale() const override;

  /// The context's slot count.
  int slotCount() const override;

  /// Rotates the slots left by `offset` exactly, by the automorphism of the
  /// rotation applied to the encoded data (a permutation of its words): no decoding,
  /// no rounding.
  /// @throws std::invalid_argument for an empty plaintext.
  void rotate(int offset) override;

  /// Whether every word of the data is zero (true for an empty plaintext).
  bool isAllZeroes() const override;
  bool isEmpty() const override;

  /// slots * (chain index + 1) * 16 bytes.
  /// @throws std::invalid_argument for an empty plaintext.
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// The SEAL plaintext.
  const seal::Plaintext& getPlaintext() const { return *plain; }

  /// The SEAL plaintext, for the encoder to write.
  seal::Plaintext& getPlaintext() { return *plain; }

  /// Whether the scale equals the context's accurate scale of the chain index
  /// within 2^-52 (relative above 1, absolute below).
  /// @throws assert_error if the context does not use accurate scaling.
  bool followsAccurateScaling() const;

  /// The context.
  const SealCkksContext& getSealContext() const { return heContext; }

  // ------------------------------------------------------------ diagnostics

  /// The polynomial print of `plaintext` (nothing up to VERBOSITY_REGULAR).
  void debugPrintPlaintext(const seal::CKKSEncoder& encoder, const SealCkksContext& context,
                           seal::Plaintext plaintext, const std::string& title,
                           Verbosity verbosity, std::ostream& out) const;

  /// Prints up to maxCount coefficients (all when negative) rebuilt by the CRT.
  void printLongCoefs(int maxCount, std::ostream& out) const;

private:
  const SealCkksContext& heContext;
  std::unique_ptr<seal::Plaintext> plain;
};

} // namespace norvanta
