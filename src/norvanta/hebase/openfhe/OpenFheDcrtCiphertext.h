#pragma once

#include "norvanta/hebase/AbstractCiphertext.h"

#include <memory>

namespace norvanta {

class OpenFheContext;
class OpenFheDcrtEncoder;
class OpenFheDcrtPlaintext;

/// The ciphertext of the OpenFHE backends: one OpenFHE ciphertext over double-CRT
/// polynomials, each operation one call on the context's crypto context. The chain
/// index, scale and size are read from the OpenFHE ciphertext.
///
/// Under CKKS ("defersRescale") multiply and square leave the rescale to OpenFHE,
/// which performs it before the next product; multiplyPlain always rescales.
/// Under BGV OpenFHE drops the level of every product at once and rescale does
/// nothing; integer scalars (whole real ones added as well) are added and
/// multiplied through a plaintext, and OpenFHE refuses other real scalars.
///
/// Every operation checks its operands first: an operand of another backend gets
/// std::bad_cast, one of another context or an empty one std::invalid_argument,
/// before OpenFHE is called; an operation on an empty ciphertext throws
/// std::runtime_error. A refused call leaves the ciphertext as it was. The context
/// must outlive the ciphertext.
class OpenFheDcrtCiphertext : public AbstractCiphertext
{
public:
  /// An empty ciphertext of `he`.
  explicit OpenFheDcrtCiphertext(const OpenFheContext& he);

  /// Same context; a deep copy of the source's OpenFHE ciphertext.
  OpenFheDcrtCiphertext(const OpenFheDcrtCiphertext& src);
  ~OpenFheDcrtCiphertext() override;

  /// A deep copy.
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// OpenFHE's binary form of the ciphertext; returns the bytes written.
  /// @throws std::runtime_error for an empty ciphertext or a failing stream.
  std::streamoff save(std::ostream& out) const override;

  /// Reads OpenFHE's binary form; returns the bytes read. The ciphertext must carry
  /// this context's key tag, parameters and a level within the chain; otherwise
  /// the old handle is kept.
  /// @throws std::runtime_error for corrupt or foreign data.
  std::streamoff load(std::istream& in) override;

  // What this backend adds to the operations' contracts:
  // multiply: Relinearised product; rescaled unless the context defers rescales.
  //   @throws std::runtime_error "OpenFheDcrtCiphertext - Ciphertext is at chain
  //           index 0. Cannot perform the homomorphic operation."
  // multiplyRaw: Product without relinearisation or rescale.
  // multiplyPlain: Product with the plaintext, rescaled.
  //   @throws std::runtime_error with the chain-index-0 text at chain index 0,
  //           before the product.
  // multiplyPlainRaw: Product with the plaintext, not rescaled.
  // square: Relinearised square; rescaled unless the context defers rescales.
  //   @throws std::runtime_error with the chain-index-0 text at chain index 0.
  // squareRaw: multiplyRaw(*this).
  // relinearize: Back to 2 polynomials; nothing when already there.
  // rescale: One level down under CKKS; nothing under BGV.
  //   @throws std::runtime_error with the chain-index-0 text at chain index 0 under
  //           CKKS.
  // conjugate: @throws std::runtime_error "OpenFheDcrtCiphertext::conjugate - not implemented".
  // conjugateRaw: @throws std::runtime_error "OpenFheDcrtCiphertext::conjugateRaw - not
  //           implemented".
  // rotate: Slot i receives slot i + n, composed of the rotations that have keys.
  //   @throws std::runtime_error "The used OpenFhe configuration does not support
  //           the required rotate. Try adding the required rotate prior to the
  //           OpenFheHeContext initialization."
  NORVANTA_HE_CIPHERTEXT_OVERRIDES

  using AbstractCiphertext::addScalar;
  /// addScalar(double(n)) under CKKS; the generic version otherwise.
  void addScalar(int scalar) override;
  void addScalar(double scalar) override;

  using AbstractCiphertext::multiplyScalar;
  /// By |n| in place, negated for n < 0; the level and scale stay (CKKS). The
  /// generic version under BGV.
  void multiplyScalar(long scalar) override;

  /// By a double, then one level dropped.
  /// @throws std::runtime_error with the chain-index-0 text at chain index 0.
  void multiplyScalar(double scalar) override;

  void setScale(double scale) override;
  double getScale() const override;

  /// The number of polynomials: 2, or 3 after a product without relinearisation.
  uint64_t getSize() const override;

  /// Each polynomial holds twice slotCount() coefficients of 8 bytes for each
  /// prime left above the chain index; 0 for an empty ciphertext.
  int64_t getEstimatedMemoryUsageBytes() const override;

  using AbstractCiphertext::setChainIndex;
  /// Drops levels down to `chainIndex`; nothing when already there.
  /// @throws std::invalid_argument "Can't increase chain index", or for a negative
  ///         chain index.
  void setChainIndex(int chainIndex) override;

  /// The context's chain index of the OpenFHE level.
  int getChainIndex() const override;

  /// The context's slot count.
  int slotCount() const override;

  /// Whether no OpenFHE ciphertext is held.
  bool isEmpty() const override;

  /// @throws std::runtime_error "OpenFheDcrtCiphertext - Ciphertext is at chain
  ///         index 0. Cannot perform the homomorphic operation." at chain index 0.
  void validateNotCIZero() const;

  /// The context's encoder.
  std::shared_ptr<OpenFheDcrtEncoder> getEncoder() const;

  /// The OpenFHE context this ciphertext belongs to.
  const OpenFheContext& getOpenFheContext() const { return ofHe; }

  /// The OpenFHE ciphertext handle (an lbcrypto::Ciphertext<DCRTPoly>), for the
  /// backend's own classes; defined in the backend's sources.
  struct Handle;
  Handle& getHandle() { return *handle; }
  const Handle& getHandle() const { return *handle; }

private:
  const OpenFheDcrtCiphertext& operand(const AbstractCiphertext& c) const;
  const OpenFheDcrtPlaintext& plainOperand(const AbstractPlaintext& p) const;
  void validateNotEmpty(const char* op) const;

  const OpenFheContext& ofHe;
  std::unique_ptr<Handle> handle;
};

} // namespace norvanta
