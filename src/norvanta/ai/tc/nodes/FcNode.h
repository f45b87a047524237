#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/broadcasting/BinaryOpInfo.h"

#include <optional>
#include <utility>

namespace norvanta {

/// A fully connected (dense) layer: y = x·W + b for x [batch, inputSize], the weight
/// "weights" [inputSize, numOutputs] and the optional "bias" [numOutputs]. Under
/// encryption it runs either regularly, as a multiply-and-sum described by binaryOpInfo,
/// or interleaved, reading a 4-D image layout left unflattened and summing over its
/// X, Y and C dimensions itself.
class FcNode : public TcNodeKind<FcNode, TcNode, FULLY_CONNECTED_NODE>
{
public:
  FcNode();
  FcNode(const FcNode&) = default;
  ~FcNode() override;

  /// The compact three-dimensional output of an interleaved layer (flattenOutput): after
  /// a 4-D input in five packed dimensions whose first unmapped one is 0 or 3, when every
  /// node from this one to the circuit's last has one input and an output of order 2 at
  /// most.
  /// @throws std::out_of_range for a node without inputs on the way back from the last
  ///         node, or without an input.
  void stepConfigurePacking(TcPacking& packing) override;

  /// The base record, numOutputs, hasBias, flattenOutput, interleaved, binaryOpInfo and,
  /// when interleaved, the seven image layout fields.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short or refused form (the node
  ///         is then unchanged).
  std::streamoff load(std::istream& in) override;
  int getNumParameters() const override;
  /// Fixes the weight shapes and the output shape.
  /// @throws std::runtime_error "Fully-connected layer must have a 2D input, received the
  ///         following input: <shape>" (the output shape is then unchanged).
  void stepValidateAndInitPlainInfo() override;
  /// "kernel" and, with a bias, "bias": the variables of a Keras Dense layer.
  std::vector<std::string> kerasWeightNames() const override;
  /// "Dense".
  std::string kerasLayerClass() const override { return "Dense"; }
  /// "kernel" [inputs, units] as stored and, with a bias, "bias" [units].
  /// @throws std::runtime_error "Expecting shape ..." for a bias of another shape.
  std::vector<std::pair<int, DoubleTensor>>
  readKerasWeights(const KerasLayerWeights& layer) const override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  /// x·W + b over the input's bounds: the partial sums of the products within |x|·|W|.
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  ScaleInfo getScaleInfo() const override;
  /// One factor per input channel, interleaved nodes only.
  /// @throws std::invalid_argument "per-feature scales supported only for input" or
  ///         "per-feature scales supported only for interleaved" (nothing changes).
  void updatePerFeatureScaleFactors(const std::vector<double>& factors, bool isInput) override;
  bool absorbsPerFeatureScales() const override { return interleaved; }
  /// 5 interleaved, else 3. @throws assert_error unless the input is 2-D.
  int getMinApplicableTileOrder() const override;

  // ------------------------------------------------------------------ encrypted side

  /// The multiply-and-sum description of the regular packing: the input (stable) meets
  /// the weights (other); extraDims holds the weights' packed-to-original permutation.
  /// @throws assert_error for an input layout of packed order below 3, of original order
  ///         other than 2, with the batch on packed 0 or 1, or an unexpected split layout.
  BinaryOpInfo deduceInfo() const;
  /// Weight layouts, chain indices and scales, weight encoding and the output mapping.
  /// @throws std::runtime_error for the interleaved packing, which is not available yet.
  void stepInitHe() override;
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  /// @throws assert_error for other than one input, or a weight of more than one output.
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// Interleaved: the packed weights and bias; otherwise the node base's encoding, of
  /// rows in the order of an image-to-column convolution's features where one feeds it.
  void encryptWeights() override;
  /// Interleaved: the weights and bias read back from the image layout into [inputs,
  /// outputs] and [outputs]; otherwise the node base's decryption, rows back in the
  /// plain order.
  void decryptDecode(TcNode& dst) const override;
  /// Lays the weight matrix and bias out like the image input and encodes them.
  /// @throws the shape assertion for plain weights of the wrong shape; std::invalid_argument
  ///         for a per-feature factor of 0; assert_error with output per-feature factors.
  void encryptWeightsInterleaved();
  /// Encodes or encrypts the packed tensors (on a dry run, zeros of the packed sizes).
  void initWeightsInterleaved(DoubleTensor& weightsTensor, std::optional<DoubleTensor>& bias);
  /// The weight layout (the input's, D holding the outputs, batch duplicated) and the
  /// bias layout (the same with X, Y and C duplicated).
  std::pair<TTShape, TTShape> buildWeightsAndBiasShapes() const;
  /// Outputs on D and batch kept, or a three-dimensional layout with flattenOutput.
  /// @throws assert_error for layouts the flattening cannot take.
  TensorDimensionMapping calculateOutputLayoutInterleaved() const;

  /// The height of the first input node's output shape.
  int getInputSize() const;
  /// Reads the image layout of the input tile tensor into the seven layout fields.
  /// @throws assert_error for an incomplete layout or a mapping that is not 4-D over it;
  ///         std::invalid_argument (through the layout's error report) when X·Y·C is not
  ///         the input size, or for a batch dimension that does not fit.
  void validateInputShapesInInterleaved();
  /// The packed dimension along which the input meets every output neuron.
  int getDimDuplicated() const;
  bool requiresClear() const;
  bool requiresDuplicate() const;
  std::vector<int> getSummedDimsForInterleaved() const { return {xDim, yDim, cDim}; }

  int getNumOutputs() const { return numOutputs; }
  void setNumOutputs(int n) { numOutputs = n; }
  bool getHasBias() const { return hasBias; }
  void setHasBias(bool b) { hasBias = b; }
  bool getFlattenOutput() const { return flattenOutput; }
  void setFlattenOutput(bool b) { flattenOutput = b; }
  bool isInterleaved() const { return interleaved; }
  void setInterleaved(bool b) { interleaved = b; }
  const BinaryOpInfo& getBinaryOpInfo() const { return binaryOpInfo; }
  void setBinaryOpInfo(const BinaryOpInfo& info) { binaryOpInfo = info; }
  int getXDim() const { return xDim; }
  int getYDim() const { return yDim; }
  int getCDim() const { return cDim; }
  int getBatchDim() const { return batchDim; }
  int getXSize() const { return xSize; }
  int getYSize() const { return ySize; }
  int getCSize() const { return cSize; }

private:
  /// X, Y and C packed dimensions and sizes of the input layout.
  struct ImageDims
  {
    int x, y, c, batch, xSize, ySize, cSize;
  };
  ImageDims getImageDims() const;

  int32_t numOutputs = -1;
  bool hasBias = true;
  bool flattenOutput = false;
  bool interleaved = false;
  BinaryOpInfo binaryOpInfo;
  int32_t xDim = -1;
  int32_t yDim = -1;
  int32_t cDim = -1;
  int32_t batchDim = -1;
  int32_t xSize = -1;
  int32_t ySize = -1;
  int32_t cSize = -1;
};

} // namespace norvanta
