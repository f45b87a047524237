#pragma once

#include "norvanta/hebase/counting/TrackingCiphertext.h"

#include <optional>

namespace norvanta {

class EmptyContext;

/// The ciphertext of the dry-run context: a chain index, a device and whether it
/// was ever given a chain index. Every operation is counted and moves the chain
/// index as CKKS would; nothing is computed. Saved form after the chain index:
/// the not-empty flag (1 byte).
class EmptyCiphertext : public TrackingCiphertext
{
public:
  /// An empty ciphertext of `he` at chain index -1.
  explicit EmptyCiphertext(const EmptyContext& he);
  EmptyCiphertext(const EmptyCiphertext& src) = default;
  ~EmptyCiphertext() override;

  /// A copy; counts "cCopy" unless the chain index is -1.
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// Writes the chain index and the not-empty flag; counts "cSave".
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save writes (without the abort test); counts "cLoad". A refused
  /// load changes nothing.
  /// @throws std::runtime_error on a short read.
  std::streamoff load(std::istream& in) override;

  // What this backend adds to the operations' contracts: each counts its gate's cost
  // (HeOperations.h: multiply counts "multiplyRaw", "relinearize" and "rescaleRaw") at
  // this chain index and device, a rotation by the steps its rotation keys compose it of,
  // and a gate that lowers the chain index then lowers it (with the abort test). Checked
  // first: an operand's device and chain index, matched as the traits allow
  // (TrackingCiphertext::validateAndMakeCompatible).
  //   @throws std::invalid_argument if the chain index cannot go lower for a gate that
  //           lowers it; std::runtime_error (counting on) if the rotation keys cannot
  //           compose a rotation's offset.
  NORVANTA_HE_CIPHERTEXT_OVERRIDES

  /// Counts "multiplyPlainRaw".
  void multiplyScalar(long scalar) override;
  using AbstractCiphertext::multiplyScalar;

  void multiplyImaginaryUnit() override;

  /// Ignored: a dry-run ciphertext holds no scale.
  void setScale(double scale) override {}
  /// Always 1.0.
  double getScale() const override { return 1.0; }

  /// Counts the clones, rotations and additions of an inner sum.
  /// @throws std::invalid_argument "Rotation offsets should be positive." if
  ///         rot1 or rot2 is below 1.
  void innerSum(int rot1, int rot2, bool reverse) override;
  using AbstractCiphertext::innerSum;

  /// Marks the ciphertext as not empty, moves down the chain, then raises the
  /// context's abort flag at or below the abort chain index.
  /// @throws std::invalid_argument as TrackingCiphertext::setChainIndex does.
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;

  /// @throws std::runtime_error "Not implemented".
  void multiplyByChangingScale(double factor) override;

  /// The measured size of a ciphertext at this chain index on the imitated context
  /// (the dry run's chain-index offset applied); where the measures hold none, the
  /// least a CKKS ciphertext of this slot count holds
  /// (HeContext::getCiphertextFloorBytes). 0 while the ciphertext is empty.
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// Whether the ciphertext was never given a chain index.
  bool isEmpty() const override { return !notEmpty; }

private:
  void validateRescale() const;

  // The dry run of an operation recorded as `gate`, by its argument.
  void count(heop::Gate gate, const AbstractCiphertext& other);
  void count(heop::Gate gate, const AbstractPlaintext& other);
  void count(heop::Gate gate, int offset);
  void count(heop::Gate gate);
  // Counts the gate's cost and lowers the chain index as the gate does.
  void countGate(heop::Gate gate, std::optional<int> offset);

  const EmptyContext& emptyContext;
  bool notEmpty = false;
};

} // namespace norvanta
