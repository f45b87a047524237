#pragma once

#include "norvanta/hebase/counting/TrackingPlaintext.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class CircuitContext;

/// The plaintext of the recording context. Nothing is encoded: an encoding keeps
/// the slot values with the chain index they are to be encoded at, and the
/// plaintext carries the id of the circuit node that produces it when the circuit
/// runs (a SET node holding its values, recorded when an operation first uses it,
/// or the ENCODE node of an m-tile encoding). Every encoding draws a new id; a
/// clone keeps the id.
///
/// An m-tile plaintext (encoded by CircuitEncoder::encodeWithMTile) holds zeros in
/// place of its values, which stay in the circuit's tensor repository; decoding,
/// encrypting, re-encoding or saving one is refused, so the zeros never enter a
/// circuit silently.
///
/// Saved body after the chain index: an int32 count (at most the slot count), the
/// values as pairs of float64 and the m-tile flag (1 byte); neither the id nor the
/// device is saved.
class CircuitPlaintext : public TrackingPlaintext
{
public:
  /// An empty plaintext of `he`; draws a new id.
  explicit CircuitPlaintext(const CircuitContext& he);
  CircuitPlaintext(const CircuitPlaintext& src) = default;
  ~CircuitPlaintext() override;

  /// A copy with the same id; draws no id.
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// The bytes of the values this simulated tile holds (no simulator tile answers
  /// -1: the memory checks read it).
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// Writes the chain index, the values and the m-tile flag.
  /// @throws std::runtime_error for an m-tile plaintext; nothing is written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save writes and takes a new id. A refused read changes nothing.
  /// @throws std::runtime_error on a short read, a count outside [0, slot count],
  ///         or a set m-tile flag (its values would be missing from the circuit).
  std::streamoff load(std::istream& in) override;

  /// Ignored: the scale is not tracked.
  void setScale(double) override {}

  /// Always 1.0.
  double getScale() const override { return 1.0; }

  /// The context's slot count.
  int slotCount() const override;

  /// The id of the node that produces this plaintext.
  uint64_t getId() const { return id; }

  /// Draws a new id from the circuit.
  void setNewId();

  /// The slot values (zeros for an m-tile plaintext).
  const std::vector<std::complex<double>>& getRawValues() const { return rawVals; }

  /// Whether the plaintext was encoded by CircuitEncoder::encodeWithMTile.
  bool isEncodedWithMTile() const { return encodedWithMTile; }

  /// @throws std::runtime_error naming `operation` for an m-tile plaintext.
  void validateHoldsValues(const std::string& operation) const;

  /// The recording context.
  const CircuitContext& getCircuitContext() const { return context; }

private:
  friend class CircuitEncoder;

  std::vector<std::complex<double>> rawVals;
  uint64_t id = 0;
  bool encodedWithMTile = false;
  const CircuitContext& context;
};

} // namespace norvanta
