#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"

namespace norvanta {

/// Inference-time batch normalisation along one axis:
/// y = scales[i] (x - means[i]) / sqrt(vars[i] + epsilon) + biases[i], i the index along
/// the axis. Under encryption y = f[i] x + a[i] with f[i] = scales[i] / sqrt(vars[i] +
/// epsilon); the multiplication by f costs a level unless perFeatureScalesPropagation
/// hands f to a neighbour (0: the consumers absorb 1/f; 1: the producer multiplies by f),
/// in which case the node only adds.
class BatchNormNode : public TcNodeKind<BatchNormNode, TcNode, BATCH_NORM_NODE>
{
public:
  BatchNormNode();
  BatchNormNode(const BatchNormNode&) = default;
  ~BatchNormNode() override;

  /// The base record, then axis (int32) and epsilon (double).
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load (the node is then unchanged).
  std::streamoff load(std::istream& in) override;
  /// 4 × the number of features.
  int getNumParameters() const override;
  /// @throws std::runtime_error "Illegal axis <a> for batch normalization with input
  ///         <shape>" for an axis outside the input or the batch axis without a fixed
  ///         batch size (nothing changes but the input shapes).
  void stepValidateAndInitPlainInfo() override;
  /// The node base's, with every variance 1.
  void stepInitRandomWeights(double min, double max, double sparseRate) override;
  /// "gamma", "beta", "moving_mean" and "moving_variance": the variables of a Keras
  /// BatchNormalization layer, without "gamma" when the layer does not scale and without
  /// "beta" when it does not center (setKerasScaleAndCenter).
  std::vector<std::string> kerasWeightNames() const override;
  /// "BatchNormalization".
  std::string kerasLayerClass() const override { return "BatchNormalization"; }
  /// "moving_mean", "moving_variance", "gamma" and "beta", in this order, into "means",
  /// "vars", "scales" and "biases", each stored and kept as one dimension; as Keras
  /// computes, the scales are 1 for a layer without "gamma" and the biases 0 for one
  /// without "beta".
  /// @throws std::invalid_argument for a node without one of those weights.
  std::vector<std::pair<int, DoubleTensor>>
  readKerasWeights(const KerasLayerWeights& layer) const override;
  /// @throws std::invalid_argument as calcPlainMultFactor.
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// f x + a at the input's ends, element by element; the product f x within the
  /// output's size plus |a|, and the multiplier and the adder it encodes.
  /// @throws std::invalid_argument as calcPlainMultFactor.
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override;
  /// @throws std::invalid_argument as calcPlainMultFactor (nothing changes).
  void initScaleHandlingMembers() override;
  bool initiatesPerFeatureScales() const override;
  /// The circuit's encryptedParameters unless plainBatchNormInEncryptedNn is set.
  bool isEncryptedParameters() const override;
  /// The multiplier (without propagation) and the adder as constant tile tensors.
  /// @throws std::invalid_argument as calcPlainMultFactor; assert_error on per-feature
  ///         factors without propagation.
  void encryptWeights() override;
  /// Weight layouts and chain indices, then the encoding.
  /// @throws std::out_of_range without an input node; the mapping's error for an axis
  ///         not mapped to one packed dimension; as encryptWeights. On a refusal the
  ///         weight metadata is as before.
  void stepInitHe() override;
  /// @throws std::out_of_range without the two weight entries; std::runtime_error when
  ///         the multiplier was not encoded but the propagation asks for it.
  std::shared_ptr<const CTileTensor>
  forwardHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// The size of the input along the axis. @throws std::out_of_range.
  int getNumFeatures() const;
  /// f[i] = scales[i] / sqrt(vars[i] + epsilon) for every feature.
  /// @throws std::invalid_argument "Batch normalization <node>: variance plus epsilon of
  ///         feature <i> is not positive: ..." when !(vars[i] + epsilon > 0), NaN included.
  std::vector<double> calcPlainMultFactor() const;

  int getAxis() const { return axis; }
  void setAxis(int a) { axis = a; }
  double getEpsilon() const { return epsilon; }
  void setEpsilon(double e) { epsilon = e; }
  /// Whether the Keras layer the weights are read from has "gamma" (its "scale") and
  /// "beta" (its "center"); both by default. Read only with the weights: the node's own
  /// record keeps the weights, 1 and 0 in their place.
  void setKerasScaleAndCenter(bool scale, bool center)
  {
    kerasScale = scale;
    kerasCenter = center;
  }

private:
  /// Throws unless vars[i] + epsilon > 0 for every feature of vars.
  void checkVariances(const std::vector<double>& vars) const;

  // Set by every creator; -1 is refused by validation until then.
  int32_t axis = -1;
  double epsilon = 0.0;
  bool kerasScale = true, kerasCenter = true;
};

} // namespace norvanta
