#pragma once

#include "norvanta/hebase/counting/TrackingCiphertext.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {

class CircuitContext;
class CircuitPlaintext;

/// The ciphertext of the recording context. It holds no encrypted data: it
/// stands for the output of one node of the circuit being recorded, named by its
/// id. Every operation appends one node of the matching kind, whose inputs are
/// the operands' ids, and gives the ciphertext the new node's id; the node carries
/// the chain index and device of its output. Chain indexes are lowered one at a
/// time without a lower bound, so they may go below 0 while recording.
///
/// The values of the input it was encrypted from stay with the ciphertext, and
/// decryption returns them whatever was recorded since. Copies share the id until
/// one of them records an operation. Saved body after the chain index: an int32
/// count (at most 100000) and the values as pairs of float64; neither the id nor
/// the device is saved.
///
/// Every operation checks its operands (same recording context, same device,
/// matching chain indexes) before it changes anything.
class CircuitCiphertext : public TrackingCiphertext
{
public:
  /// An empty ciphertext of `he`; draws no id and records nothing.
  explicit CircuitCiphertext(const CircuitContext& he);
  CircuitCiphertext(const CircuitCiphertext& src) = default;
  ~CircuitCiphertext() override;

  /// A copy standing for the same node; records nothing and draws no id.
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// The bytes of the values this simulated tile holds (no simulator tile answers
  /// -1: the memory checks read it).
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// Writes the chain index and the values.
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save writes, then takes a new id and records the ciphertext as an
  /// input of the circuit. A refused read changes nothing.
  /// @throws std::runtime_error on a short read or a count outside [0, 100000].
  std::streamoff load(std::istream& in) override;

  // The operations below record one node each (gate name in brackets). Those with
  // an operand throw, before anything changes: std::bad_cast for an operand of
  // another backend; std::invalid_argument for an operand of another recording
  // context; std::runtime_error for operands on different devices;
  // std::invalid_argument for chain indexes that differ and that the traits do
  // not let match (with automaticallyMatchChainIndicesReduce the higher one of
  // this ciphertext is lowered to the other's).

  // What this backend adds to the operations' contracts: each records one node of its
  // gate (HeOperations.h: add [ADD], multiplyRaw [MUL_RAW], rotate [ROTATE] with the
  // offset as given, ...), one chain index lower for a gate that rescales (multiply,
  // multiplyPlain, square, rescale, rescaleRaw).
  NORVANTA_HE_CIPHERTEXT_OVERRIDES

  // A plaintext operand at a lower chain index is re-encoded at this one when the
  // traits have automaticallyMatchChainIndicesIncreasePTile; the node's operand is
  // then the re-encoded plaintext.

  /// [ADD_SCALAR_INT]
  void addScalar(int scalar) override;
  /// [ADD_SCALAR_DOUBLE]
  void addScalar(double scalar) override;
  using AbstractCiphertext::addScalar;

  /// [MUL_SCALAR_INT]
  void multiplyScalar(long scalar) override;
  /// [MUL_SCALAR_DOUBLE], one chain index lower.
  void multiplyScalar(double scalar) override;
  using AbstractCiphertext::multiplyScalar;

  /// [MUL_IMAGINARY_UNIT]
  void multiplyImaginaryUnit() override;
  /// [NULLIFY_IMAGINARY_PART], one chain index lower.
  void nullifyImaginaryPart() override;

  /// Ignored: the scale is not tracked.
  void setScale(double) override {}
  /// Always 1.0.
  double getScale() const override { return 1.0; }

  /// Moves to the device, then records [TO_DEVICE] with it.
  void toDevice(DeviceType type, int deviceId) override;

  /// Sets the chain index as the tracking base does (validated, and only with
  /// explicit chain indices), then records [SET_CI] with `chainIndex`.
  /// @throws std::invalid_argument if the chain index is outside [0, top] or above
  ///         the current one; nothing is recorded.
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;

  /// Whether the ciphertext holds no input values (never encrypted or loaded).
  bool isEmpty() const override { return values.empty(); }

  /// Draws a new id from the circuit and stands for it; returns the id.
  uint64_t& setNewId();

  /// The id of the node this ciphertext stands for.
  uint64_t getId() const { return id; }

  /// The chain index as recorded, also on a context without explicit chain
  /// indices.
  int getRecordedChainIndex() const { return chainIndex; }

  /// The values of the input this ciphertext was derived from.
  const std::vector<std::complex<double>>& getValues() const { return values; }

  /// The recording context.
  const CircuitContext& getCircuitContext() const { return context; }

private:
  friend class CircuitEncoder;

  // The operand as a recording ciphertext of this context.
  const CircuitCiphertext& operand(const AbstractCiphertext& other) const;
  const CircuitPlaintext& operand(const AbstractPlaintext& other) const;

  template <typename Kind>
  void binaryOp(const AbstractCiphertext& other, bool consumesChainIndex);
  template <typename Kind>
  void binaryOp(const AbstractPlaintext& other, bool consumesChainIndex);
  template <typename Kind>
  void unaryOp(bool consumesChainIndex);
  template <typename Kind, typename P>
  void unaryOpWithParam(P param, bool consumesChainIndex);
  template <typename Kind>
  std::shared_ptr<Kind> newNode(uint64_t previousId, bool consumesChainIndex);
  // The recording of a ciphertext operation as a node of class Kind, by its argument.
  template <typename Kind>
  void record(const AbstractCiphertext& other);
  template <typename Kind>
  void record(const AbstractPlaintext& other);
  template <typename Kind>
  void record(int offset);
  template <typename Kind>
  void record();

  std::vector<std::complex<double>> values;
  uint64_t id = 0;
  const CircuitContext& context;
};

} // namespace norvanta
