#pragma once

#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <memory>

namespace norvanta {

class LattigoContext;
class LattigoPlaintext;

/// The ciphertext of the lattigo backend: one ciphertext of the interface
/// library. Every operation runs in place through the calling thread's
/// evaluator. The chain index is the library's level; the scale is the one the
/// library records. Where the context keeps a scale for a chain index
/// (LattigoContext::getLevelScale), every operation leaves its result at that
/// scale, so that additions at one chain index are exact whatever path the
/// operands took; operands of different chain indexes meet at the lower one,
/// at its scale.
///
/// Binary operations refuse an operand of another backend (std::bad_cast) or of
/// another context (std::invalid_argument) before anything changes. The context
/// must outlive the ciphertext; one ciphertext must not be changed by two
/// threads at once.
class LattigoCiphertext : public AbstractCiphertext
{
public:
  /// An empty ciphertext of `he`.
  explicit LattigoCiphertext(const LattigoContext& he);
  /// A deep copy made by the library.
  LattigoCiphertext(const LattigoCiphertext& src);
  ~LattigoCiphertext() override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// Writes the pending-relinearisation flag (1 byte), the length of the
  /// library's blob (4 bytes) and the blob; an empty ciphertext writes length 0.
  /// Returns the bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the form save writes. The ciphertext must have degree 1 (2 with the
  /// flag), a level at most the top and the context's ring degree; nothing
  /// changes unless it does. Length 0 gives an empty ciphertext. Returns the
  /// bytes read.
  /// @throws std::runtime_error for a negative length, a short stream, a blob
  ///         the library refuses, or a ciphertext that does not fit the context.
  std::streamoff load(std::istream& in) override;

  // What this backend adds to the operations' contracts:
  // multiply: Multiplies with relinearisation, then rescales.
  //   @throws std::runtime_error "The used LattigoContext does not support
  //           relinearization. ..." when the public functions lack it.
  // multiplyRaw: Multiplies without relinearisation (degree 2).
  //   @throws std::runtime_error "LattigoCiphertext::multiplyRaw - a ciphertext
  //           was multiplyRaw twice without linearization in between."
  // multiplyPlain: Multiplies by the plaintext, then rescales.
  // relinearize: Relinearises after a multiplyRaw; otherwise does nothing.
  // rescaleRaw: Rescales towards the parameters' default scale.
  //   @throws std::runtime_error "Can't reascale. The modulo chain is in level 0."
  // conjugate: Conjugates every slot, with the context's conjugation key.
  //   @throws std::runtime_error when the context has no conjugation key.
  // conjugateRaw: As conjugate().
  // rotate: Slot i receives slot i + offset, composed of the rotations that have keys.
  //   @throws std::runtime_error "The used LattigoCiphertext does not support
  //           rotation" under NO_ROTATIONS; "The required rotation is not
  //           supported. Enable rotation keys during init to support rotations."
  //           when the keys cannot compose the offset.
  NORVANTA_HE_CIPHERTEXT_OVERRIDES

  void addScalar(int scalar) override;
  void addScalar(double scalar) override;
  using AbstractCiphertext::addScalar;
  /// As multiplyScalar(double).
  void multiplyScalar(long scalar) override;
  /// Multiplies by the constant, then rescales.
  void multiplyScalar(double scalar) override;
  using AbstractCiphertext::multiplyScalar;
  void multiplyScalarRaw(double scalar) override;
  using AbstractCiphertext::multiplyScalarRaw;

  /// @throws std::runtime_error "LattigoCiphertext::setScale not implemented"
  void setScale(double scale) override;
  /// The absolute scale the library records.
  double getScale() const override;

  /// Lowers to `chainIndex` (the current one is accepted), at the scale kept
  /// there.
  /// @throws std::runtime_error "LattigoCiphertext::setChainIndex newChainIndex
  ///         must be smaller than current chain index." for a higher one.
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  int getChainIndex() const override;

  int slotCount() const override;
  bool isEmpty() const override;
  /// The number of polynomials: 2, or 3 while a raw product awaits
  /// relinearisation.
  uint64_t getSize() const override;
  /// 8 bytes per coefficient of every polynomial at the chain index; 0 when empty.
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// The library's ciphertext (a new reference).
  latticpp::Ciphertext getCiphertext() const { return ciphertext; }
  /// Replaces the library's ciphertext; the ciphertext then holds data.
  void setCiphertext(latticpp::Ciphertext c);
  /// Sets the scale the context keeps at the chain index when the scale is
  /// that one to rounding (after a bootstrap, for one).
  void alignScale();
  /// A copy at the lower `chainIndex` whose recorded scale is `target`, to
  /// rounding (2^-32 of the value where the chain has primes enough between
  /// the two chain indexes); the copy itself when `chainIndex` is not lower.
  latticpp::Ciphertext copyAtScale(int chainIndex, double target) const;
  /// Whether a raw multiplication awaits relinearisation.
  bool isPendingRelinearization() const { return pendingRelinearization; }

private:
  const LattigoCiphertext& operand(const AbstractCiphertext& c) const;
  // The other operand at this ciphertext's chain index, lowering whichever of
  // the two is higher (the other one as a copy).
  latticpp::Ciphertext matchedOperand(const LattigoCiphertext& o);
  // As matchedOperand, but a copy when `o` is this ciphertext.
  latticpp::Ciphertext squareOperand(const LattigoCiphertext& o);
  // The plaintext at this ciphertext's chain index and scale.
  latticpp::Plaintext plainForAdd(const AbstractPlaintext& p) const;
  // The plaintext at the scale whose product rescales to the scale below.
  latticpp::Plaintext plainForMultiply(const AbstractPlaintext& p) const;
  // The scale of a factor whose product with this ciphertext rescales exactly
  // to the scale kept one chain index lower, or 0 where none is kept.
  double productScale() const;
  // Whether the scale is near the one kept at its chain index, or the
  // parameters' where none is kept (not awaiting a rescale).
  bool hasNominalScale() const;
  // Lowers the chain index, keeping the scale kept there.
  void lowerTo(int chainIndex);
  latticpp::Plaintext plainOperand(const AbstractPlaintext& p) const;
  const latticpp::Evaluator& evaluator() const;

  bool pendingRelinearization = false;
  const LattigoContext& lattigoContext;
  bool empty = true;
  latticpp::Ciphertext ciphertext;
};

} // namespace norvanta
