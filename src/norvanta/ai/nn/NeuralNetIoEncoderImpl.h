#pragma once

#include "norvanta/ai/ModelIoEncoderImpl.h"

#include <memory>
#include <string>

namespace norvanta {

class ConvolutionNode;

/// The client side of a neural network: the family-independent encoding, plus the
/// image-to-column rearrangement of every input image into the columns of patches that
/// the network's first convolution consumes when the network runs in the
/// "conv_image_to_col" mode.
class NeuralNetIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// Empty, to be filled by loading.
  explicit NeuralNetIoEncoderImpl(const HeContext& he);
  /// @throws as ModelIoEncoderImpl(const HeModel&).
  NeuralNetIoEncoderImpl(const HeModel& model, bool channelsLast);
  ~NeuralNetIoEncoderImpl() override;

  std::string getClassNameImpl() const override { return "NeuralNetIoEncoderImpl"; }

  /// Switches on the image-to-column rearrangement for the geometry of conv (a copy
  /// without weights is kept).
  void setImageToColDetails(const ConvolutionNode& conv);
  bool isImageToCol() const { return imageToColFlag; }
  bool isChannelsLast() const { return channelsLast; }

  /// The base's preprocessing, then image to column when it is on.
  /// @throws assert_error "originals.size() == (isFitMode() ? 2 : 1)", and "tmp.size()
  ///         == 1" for image to column in fit mode; as imageToCol.
  PlainInputs preprocess(const PlainInputs& originals, bool indicesOnly) const override;

  /// An image [H, W, B] as [kh * kw, oh * ow * filters, B]: one column per window
  /// position and filter, the positions row by row, each patch repeated once per filter.
  /// Returns t itself when the first input's tile sizes of dimensions 0 and 1 are 1
  /// (the convolution then packs the batch instead).
  /// @throws std::runtime_error "Expecting shape ... but found ..." for another shape;
  ///         std::out_of_range without input metadata of two dimensions;
  ///         std::logic_error when no convolution was set.
  std::shared_ptr<const DoubleTensor> imageToCol(const std::shared_ptr<const DoubleTensor>& t) const;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads the whole body before anything changes.
  /// @throws as ModelIoEncoderImpl::loadImpl and ConvolutionNode::load; std::runtime_error
  ///         on a short read.
  void loadImpl(std::istream& in) override;

private:
  bool channelsLast = false;
  bool imageToColFlag = false;
  std::shared_ptr<ConvolutionNode> convolution;
};

} // namespace norvanta
