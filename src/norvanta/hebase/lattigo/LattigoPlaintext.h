#pragma once

#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <memory>

namespace norvanta {

class LattigoContext;

/// The plaintext of the lattigo backend: one plaintext of the interface
/// library and the chain index it was encoded at. Copies share the library
/// object; no operation writes into it after it was filled (each puts a new one
/// in place), so copies never see each other's changes.
class LattigoPlaintext : public AbstractPlaintext
{
public:
  /// An empty plaintext of `he`.
  explicit LattigoPlaintext(const LattigoContext& he);
  LattigoPlaintext(const LattigoPlaintext& src);
  ~LattigoPlaintext() override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// Writes the chain index (4 bytes) and the decoded real values (4 + 8 n
  /// bytes, n the slot count). Returns the bytes written.
  /// @throws std::runtime_error for a plaintext encoded from complex values,
  ///         whose imaginary parts the form cannot hold.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the form save writes and encodes the values anew. The chain index
  /// must lie in 0 ... top and the count be a power of two at most the slot
  /// count; nothing changes unless the whole form is sound. Returns the bytes
  /// read.
  /// @throws std::runtime_error for a short stream, a chain index outside the
  ///         context or a count above the slot count; std::invalid_argument
  ///         "Invalid input length for encodeNew" for a count that is not a
  ///         positive power of two.
  std::streamoff load(std::istream& in) override;

  /// Re-encodes the values at `chainIndex`.
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;

  /// @throws std::runtime_error "LattigoPlaintext::setScale - Not implemented"
  void setScale(double scale) override;
  /// log2 of the parameters' default scale (not the absolute scale).
  double getScale() const override;
  int slotCount() const override;
  /// The bytes of the library's plaintext: one polynomial of the ring degree (twice
  /// the slots) with a 64-bit word per prime of its chain index. 0 while empty.
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// Whether no library plaintext has been put in yet.
  bool isEmpty() const override { return plaintext.isNull(); }

  /// The library's plaintext (a new reference).
  latticpp::Plaintext getPlaintext() const { return plaintext; }
  /// Replaces the library's plaintext and the chain index it holds; `complex`
  /// says whether it was encoded from values with imaginary parts.
  void setPlaintext(latticpp::Plaintext p, int chainIndex, bool complex = false);
  /// Replaces the library's plaintext, keeping the chain index.
  void setPlaintext(latticpp::Plaintext p);

private:
  const LattigoContext& lattigoContext;
  latticpp::Plaintext plaintext;
  int32_t chainIndex = -1;
  bool complexValued = false;
};

} // namespace norvanta
