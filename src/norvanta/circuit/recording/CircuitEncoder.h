#pragma once

#include "norvanta/hebase/AbstractEncoder.h"

#include <complex>
#include <vector>

namespace norvanta {

class CircuitContext;
class CircuitCiphertext;
class CircuitPlaintext;
class ComplexTensor;
class DoubleTensor;
class TTShape;

/// The encoder of the recording context. Encoding keeps the values in the
/// plaintext (padded with zeros to the slot count) at the given chain index,
/// unvalidated, on the encoder's default device, and gives the plaintext a new id;
/// encrypting makes the ciphertext an input of the circuit (a READ node) carrying
/// the plaintext's values; decrypting returns those values, whatever operations
/// were recorded on the ciphertext since. The scale is not recorded: the default
/// scale only answers getDefaultScale.
///
/// Every operation refuses, before anything changes, a plaintext or ciphertext of
/// another backend (std::bad_cast) or of another recording context
/// (std::invalid_argument).
class CircuitEncoder : public AbstractEncoder
{
public:
  /// An encoder of `he` with default scale 1.0.
  explicit CircuitEncoder(const CircuitContext& he);
  ~CircuitEncoder() override;

  void setDefaultScale(double scale) override { defaultScale = scale; }
  /// The value last set, whatever the chain index.
  double getDefaultScale(int chainIndex = -1) const override;
  void restoreDefaultScale() override { defaultScale = 1.0; }

  /// Keeps the values in `res`, each as (v, 0).
  /// @throws assert_error "p.rawVals.size() == p.slotCount()" for more values than
  ///         slots; nothing changes.
  void encode(AbstractPlaintext& res, const std::vector<double>& values,
              int chainIndex) const override;

  /// Keeps the values in `res`.
  /// @throws assert_error as above.
  void encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  using AbstractEncoder::encode;

  /// The real parts of the plaintext's values.
  /// @throws std::runtime_error for an m-tile plaintext.
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;

  /// The plaintext's values.
  /// @throws std::runtime_error for an m-tile plaintext.
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;

  /// `dest` takes the values, chain index and device of `src` and a new id, and is
  /// recorded as an input ciphertext (READ node).
  /// @throws std::runtime_error for an m-tile plaintext, or as
  ///         circuit::Circuit::addInputNode does.
  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override;

  /// `dest` takes the values, chain index and device of `src`; its id stays and
  /// nothing is recorded.
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override;

  const HeContext& getHeContext() const override;

  /// Records one tile of a plain tensor without keeping its values in `p`: the
  /// whole tensor goes once into the circuit's tensor repository under `valsId`
  /// (an id already there keeps its tensor), and the tile becomes an
  /// EXTRACT_MTILE node (tensor `valsId`, tile `tileFlatIndex`) followed by an
  /// ENCODE node at the chain index, whose id `p` takes. Both nodes carry that
  /// chain index and the encoder's default device. `p` then holds zeros and is
  /// marked as an m-tile plaintext. A chain index of -1 means the top chain index,
  /// as for Encoder.
  /// @throws std::bad_cast or std::invalid_argument for a plaintext of another
  ///         backend or context; std::invalid_argument for a chain index outside
  ///         [-1, top]; nothing changes.
  void encodeWithMTile(AbstractPlaintext& p, int valsId, const DoubleTensor& vals,
                       const TTShape& shape, int tileFlatIndex, int chainIndex) const;

  /// As above, for a complex tensor.
  void encodeWithMTile(AbstractPlaintext& p, int valsId, const ComplexTensor& vals,
                       const TTShape& shape, int tileFlatIndex, int chainIndex) const;

private:
  CircuitPlaintext& plaintext(AbstractPlaintext& p) const;
  const CircuitPlaintext& plaintext(const AbstractPlaintext& p) const;
  CircuitCiphertext& ciphertext(AbstractCiphertext& c) const;
  const CircuitCiphertext& ciphertext(const AbstractCiphertext& c) const;
  template <typename T>
  void encodeValues(AbstractPlaintext& res, const std::vector<T>& values, int chainIndex) const;
  int resolveChainIndex(int chainIndex) const;
  void recordMTile(CircuitPlaintext& p, int valsId, int tileFlatIndex, int chainIndex) const;

  const CircuitContext& context;
  double defaultScale = 1.0;
};

} // namespace norvanta
