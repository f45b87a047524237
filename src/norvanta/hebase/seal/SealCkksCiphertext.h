#pragma once

#include "norvanta/hebase/AbstractCiphertext.h"

#include <array>
#include <cstdint>
#include <memory>

namespace seal {
class Ciphertext;
class Plaintext;
} // namespace seal

namespace norvanta {

class SealCkksContext;

/// The ciphertext of the SEAL CKKS backend: one SEAL ciphertext. Multiplications
/// relinearise and rescale; their Raw forms do neither; additive operations never
/// do. Operands must be SEAL objects of the same context, at the same chain index
/// (the tile matches chain indices before it calls). The chain index follows from
/// SEAL's parms id. The context must outlive the ciphertext.
class SealCkksCiphertext : public AbstractCiphertext
{
public:
  /// An empty ciphertext of `he`.
  explicit SealCkksCiphertext(const SealCkksContext& he);
  SealCkksCiphertext(const SealCkksCiphertext& src);
  ~SealCkksCiphertext() override;

  /// Raw words with the print option print_encrypted_content; else the summary
  /// below VERBOSITY_DETAILED; else the decrypted values, metadata and plaintext.
  /// @throws std::runtime_error "This context has no secret key" for a detailed
  ///         print without one.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A deep copy.
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// Writes SEAL's uncompressed form; a transparent ciphertext is first
  /// re-randomised by adding a fresh encryption of zero. Returns the bytes written.
  /// @throws std::runtime_error if the stream fails or a transparent ciphertext
  ///         cannot be re-randomised (no public key).
  std::streamoff save(std::ostream& out) const override;

  /// Reads SEAL's form, validated against the context; on failure the ciphertext
  /// is unchanged. Returns the bytes read.
  /// @throws std::logic_error "ciphertext data is invalid"; std::runtime_error for
  ///         a short or corrupt stream.
  std::streamoff load(std::istream& in) override;

  // Every binary operation below: @throws std::bad_cast for an operand of another
  // backend; std::invalid_argument for an operand of another context or an empty
  // one; SEAL's errors (different chain indices, different scales).

  // What this backend adds to the operations' contracts:
  // add: this + other.
  // addRaw: this + other.
  // sub: this - other.
  // subRaw: this - other.
  // multiply: this * other, relinearised and rescaled (one chain index lower).
  //   @throws std::runtime_error without relinearisation keys; std::invalid_argument
  //           at chain index 0.
  // multiplyRaw: this * other; size 3 until relinearised.
  //   @throws std::invalid_argument "SealCkksCiphertext::multiplyRaw - ..." when an
  //           operand at chain index 0 makes the scale too large.
  // addPlain: this + p.
  // addPlainRaw: this + p.
  // subPlain: this - p.
  // subPlainRaw: this - p.
  // multiplyPlain: this * p, rescaled.
  // multiplyPlainRaw: this * p.
  // square: this * this, relinearised and rescaled.
  //   @throws std::runtime_error without relinearisation keys.
  // squareRaw: this * this.
  // relinearize: Back to size 2.
  //   @throws std::runtime_error "This SealCkksContext doesn't have reliniarization
  //           keys".
  // rescale: Drops one prime and corrects the scale: to the accurate scale of the new chain
  //   index when the ciphertext follows accurate scaling, to the nominal power of
  //   two without accurate scaling.
  //   @throws SEAL's error at chain index 0.
  // rescaleRaw: Drops one prime; SEAL's exact quotient of the scale.
  //   @throws SEAL's error at chain index 0.
  // conjugate: Complex conjugate of every slot.
  //   @throws std::runtime_error "This SealCkksContext doesn't have galois keys".
  // conjugateRaw: conjugate().
  // negate: -this.
  // rotate: Slot i receives slot i + offset.
  //   @throws std::runtime_error "This SealCkksContext does not support rotations",
  //           "The used SealCKKSContext does not support the required rotation.", or
  //           "This SealCkksContext doesn't have galois keys".
  NORVANTA_HE_CIPHERTEXT_OVERRIDES

  /// Small factors (-4 ... 6 but 0) by additions, keeping chain index and scale;
  /// others by a plaintext at scale 1, keeping both as well.
  void multiplyScalar(long scalar) override;
  using AbstractCiphertext::multiplyScalar;
  /// this * x through a plaintext at the encoder's scale, rescaled.
  void multiplyScalar(double scalar) override;

  /// Overwrites the recorded scale.
  void setScale(double scale) override;
  /// The recorded scale.
  double getScale() const override;
  /// The number of polynomials.
  uint64_t getSize() const override;

  /// Lowers to `chainIndex`, keeping the values (and the accurate scale when the
  /// ciphertext follows it).
  /// @throws std::runtime_error "can only set the chain index down the prime chain,
  ///         and asked to go from <cur> to <c>" or "cannot set the chain index below
  ///         zero, and asked to set to <c>".
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;

  /// Switches to the level `parmsId` without rescaling.
  /// @throws SEAL's errors for a higher or unknown level.
  void setChainIndex(const std::array<uint64_t, 4>& parmsId);

  /// The chain index of the ciphertext's level.
  /// @throws std::invalid_argument naming the parms id for an empty ciphertext.
  int getChainIndex() const override;

  /// The modulus raise of a bootstrap: each polynomial of a two-polynomial
  /// ciphertext at chain index 0 is taken out of NTT form modulo q0, its
  /// coefficients lifted to their centred values in (-q0/2, q0/2] and reduced modulo
  /// every prime of `chainIndex`, then put back into NTT form there. The scale is
  /// kept; the message gains an unknown multiple q0 I of small integers I.
  /// @throws std::invalid_argument (ciphertext unchanged) for another polynomial
  ///         count, another chain index than 0, or a target outside 0 .. top.
  void remod(int chainIndex) override;

  /// The context's slot count.
  int slotCount() const override;

  /// Whether nothing was encrypted into it yet.
  bool isEmpty() const override;

  /// Whether it carries no encryption: empty, fewer than two polynomials, or all
  /// polynomials after the first zero.
  bool isTransparent() const override;

  /// Adds a fresh encryption of zero at the ciphertext's level and scale when it
  /// is transparent, keeping its value.
  void encryptZeroIfTransparent() override;

  /// slots * (chain index + 1) * 16 * size.
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// Whether the scale equals the context's accurate scale of the chain index
  /// within 2^-52.
  /// @throws assert_error without accurate scaling.
  bool followsAccurateScaling() const;

  /// Sets the scale to the accurate scale of the chain index.
  /// @throws assert_error without accurate scaling.
  void alignWithAccurateScaling();

  /// Multiplies by 1 encoded at scale x: same values and chain index, scale * x.
  /// @throws assert_error without accurate scaling.
  void multiplyByOneWithScale(double x);

  /// The SEAL ciphertext.
  const seal::Ciphertext& getCiphertext() const { return *cipher; }

  /// The SEAL ciphertext, for the encoder to write.
  seal::Ciphertext& getCiphertext() { return *cipher; }

  /// The context.
  const SealCkksContext& getSealContext() const { return sealHe; }

private:
  const SealCkksCiphertext& other(const AbstractCiphertext& c) const;
  const seal::Plaintext& plainOperand(const AbstractPlaintext& p) const;
  // Adds a fresh encryption of zero at the level and scale of `c`.
  void addFreshZero(seal::Ciphertext& c) const;

  const SealCkksContext& sealHe;
  std::unique_ptr<seal::Ciphertext> cipher;
};

} // namespace norvanta
