#pragma once

#include "norvanta/hebase/AbstractPlaintext.h"

#include <memory>

namespace norvanta {

class OpenFheContext;

/// The plaintext of the OpenFHE backends: one OpenFHE plaintext. Its chain index
/// and scale are read from it; the scale is the one OpenFHE chose when encoding at
/// that level. A clone shares the OpenFHE plaintext until one of the two gets a
/// new one (so setScale on one changes both). The context must outlive it.
class OpenFheDcrtPlaintext : public AbstractPlaintext
{
public:
  /// An empty plaintext of `he`.
  explicit OpenFheDcrtPlaintext(const OpenFheContext& he);
  ~OpenFheDcrtPlaintext() override;

  /// A plaintext of the same context sharing this one's OpenFHE plaintext.
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// The chain index (int32), then the real parts of the packed values (int32
  /// count, 8 bytes each; under BGV the packed integers as doubles); returns the
  /// bytes written.
  /// @throws std::runtime_error for an empty plaintext; assert_error when the
  ///         noise scale degree is not 1.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the form of save and encodes the values afresh at the saved chain
  /// index; returns the bytes read. On failure the plaintext is unchanged.
  /// @throws std::runtime_error for a short stream, a chain index outside 0 ... top
  ///         or a count outside 1 ... slots.
  std::streamoff load(std::istream& in) override;

  /// Decodes and encodes again at `chainIndex` (up or down); nothing when equal.
  /// Imaginary parts are dropped.
  /// @throws std::invalid_argument for a chain index outside 0 ... top;
  ///         std::runtime_error for an empty plaintext.
  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;

  /// The context's chain index of the OpenFHE level.
  /// @throws std::runtime_error for an empty plaintext.
  int getChainIndex() const override;

  /// Writes the OpenFHE plaintext's scaling factor (shared with clones).
  void setScale(double scale) override;

  /// The OpenFHE plaintext's scaling factor.
  double getScale() const override;

  /// The context's slot count.
  int slotCount() const override;

  /// Whether no OpenFHE plaintext is held.
  bool isEmpty() const { return handle == nullptr || isEmptyHandle(); }

  /// The OpenFHE context this plaintext belongs to.
  const OpenFheContext& getOpenFheContext() const { return ofHe; }

  /// The OpenFHE plaintext handle (an lbcrypto::Plaintext), for the backend's own
  /// classes; defined in the backend's sources.
  struct Handle;
  Handle& getHandle() { return *handle; }
  const Handle& getHandle() const { return *handle; }

  /// @throws std::runtime_error "<op> - the plaintext is empty" when it is.
  void validateNotEmpty(const char* op) const;

private:
  bool isEmptyHandle() const;

  const OpenFheContext& ofHe;
  std::unique_ptr<Handle> handle;
};

} // namespace norvanta
