#pragma once

namespace norvanta {

class AbstractEncoder;
class AbstractPlaintext;
class ComplexTensor;
class DoubleTensor;
class TTShape;

namespace circuit {
class Circuit;
}

/// The capability of the recording context (HeContext::getCircuitRecorder): what the
/// tile tensors, their encoder and the scheduler hints record beside the operations
/// on ciphertexts and plaintexts.
class CircuitRecorder
{
public:
  virtual ~CircuitRecorder() = default;

  /// The circuit being recorded. Recording changes the circuit, not the computation,
  /// so it is reached through a const context as every recorded operation is.
  virtual circuit::Circuit& getRecordedCircuit() const = 0;

  /// A new tensor id of the circuit's tensor repository (1, 2, ...).
  virtual int allocateTensorId() const = 0;

  /// Records one tile of a plain tensor through `encoder` (an encoder of this
  /// context) without keeping its values in `p`: the tensor goes once into the
  /// repository under `valsId`, the tile becomes an extraction and an encoding node.
  /// @throws std::bad_cast or std::invalid_argument for an encoder or plaintext of
  ///         another backend or context; std::invalid_argument for a chain index
  ///         outside [-1, top]; nothing changes.
  virtual void encodeWithMTile(const AbstractEncoder& encoder, AbstractPlaintext& p, int valsId,
                               const DoubleTensor& vals, const TTShape& shape,
                               int tileFlatIndex, int chainIndex) const = 0;

  /// As above, for a complex tensor.
  virtual void encodeWithMTile(const AbstractEncoder& encoder, AbstractPlaintext& p, int valsId,
                               const ComplexTensor& vals, const TTShape& shape,
                               int tileFlatIndex, int chainIndex) const = 0;
};

} // namespace norvanta
