/*
 * Prepares plain inputs for encoding and, when a convolution has been set, rearranges each image
 * into a matrix with one column per filter position. Preprocessing starts with the base class and
 * applies the rearrangement to its result. The flag and the convolution describe one state and
 * have to change together, since saving and preprocessing rely on the convolution whenever the
 * flag is set. Saving and loading handle the base body first and then these members in the same
 * order.
 */
#include "norvanta/ai/nn/NeuralNetIoEncoderImpl.h"

#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <stdexcept>

namespace norvanta {

namespace {

// The variable exists for its initializer, which registers the class under the name used to load
// it.
const bool registeredNeuralNetIoEncoderImpl =
    Saveable::registerLoader<NeuralNetIoEncoderImpl>("NeuralNetIoEncoderImpl");

} // namespace

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeModel& model, bool channelsLast)
    : ModelIoEncoderImpl(model), channelsLast(channelsLast)
{
}

NeuralNetIoEncoderImpl::~NeuralNetIoEncoderImpl() = default;

void NeuralNetIoEncoderImpl::setImageToColDetails(const ConvolutionNode& conv)
{
  // The encoder keeps its own copy of the node, so it does not depend on the lifetime of the
  // model's circuit.
  convolution = std::make_shared<ConvolutionNode>(conv);
  imageToColFlag = true;
}

ModelIoEncoderImpl::PlainInputs NeuralNetIoEncoderImpl::preprocess(const PlainInputs& originals,
                                                                   bool indicesOnly) const
{
  always_assert(originals.size() == (isFitMode() ? 2 : 1));
  PlainInputs tmp = ModelIoEncoderImpl::preprocess(originals, indicesOnly);
  if (!imageToColFlag)
    return tmp;
  // The rearrangement handles a single input, which rules out training with its labels.
  always_assert(tmp.size() == 1);
  return {imageToCol(tmp[0])};
}

// Lays out each window as a column, repeated once per filter. A 4x4 image with a 3x3 filter,
// stride 1 and 2 filters has 4 windows and gives {9, 8, batch}. The window at row 0, column 1
// fills columns 2 and 3, and its element i=1, j=2 goes from image position (1, 3) to row 5.
std::shared_ptr<const DoubleTensor>
NeuralNetIoEncoderImpl::imageToCol(const std::shared_ptr<const DoubleTensor>& t) const
{
  if (convolution == nullptr)
    throw std::logic_error("NeuralNetIoEncoderImpl::imageToCol - no convolution was set");
  const PlainShape& in = convolution->getInputShapes().at(0);
  const PlainShape& out = convolution->getOutputShape();
  const int numRows = in.getHeight(channelsLast);
  const int numCols = in.getWidth(channelsLast);
  const int kh = convolution->getFilterRows();
  const int kw = convolution->getFilterCols();
  const int sh = convolution->getStrideRows();
  const int sw = convolution->getStrideCols();
  const int nf = convolution->getNumFilters();
  const int oh = out.getHeight(channelsLast);
  const int ow = out.getWidth(channelsLast);
  t->assertShapeEquals({numRows, numCols, PlainShape::DYNAMIC_SIZED_BATCH_DIM});

  const TTShape& tiles = getInputsHeTensorMetadata().at(0).ttShape;
  // With tiles of size 1 in both leading dimensions, the image is passed on as it is.
  if (tiles.getDim(0).getTileSize() == 1 && tiles.getDim(1).getTileSize() == 1)
    return t;

  const int batch = t->getDimSize(2);
  auto r = std::make_shared<DoubleTensor>(std::vector<int>{kh * kw, oh * ow * nf, batch});
  int p = 0;
  // Only windows that fit wholly inside the image are visited, so their number has to equal oh *
  // ow for p to fill the result exactly.
  for (int row = 0; row + kh <= numRows; row += sh)
    for (int col = 0; col + kw <= numCols; col += sw)
      for (int f = 0; f < nf; ++f, ++p)
        for (int i = 0; i < kh; ++i)
          for (int j = 0; j < kw; ++j)
            for (int b = 0; b < batch; ++b) {
              always_assert(row + i < numRows);
              always_assert(col + j < numCols);
              r->at(i * kw + j, p, b) = t->at(row + i, col + j, b);
            }
  return r;
}

void NeuralNetIoEncoderImpl::saveImpl(std::ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, imageToColFlag);
  // The convolution is written only when the flag is set, and loadImpl uses the flag to know
  // whether to read one.
  if (imageToColFlag)
    convolution->save(out);
}

void NeuralNetIoEncoderImpl::loadImpl(std::istream& in)
{
  // The base body goes into a scratch encoder, so that a bad tail changes nothing here.
  NeuralNetIoEncoderImpl scratch(getHeContext());
  scratch.ModelIoEncoderImpl::loadImpl(in);
  const bool newChannelsLast = BinIoUtils::readBool(in);
  const bool newImageToCol = BinIoUtils::readBool(in);
  // The stream is checked before the flag just read decides whether a convolution follows.
  BinIoUtils::checkStream(in, "NeuralNetIoEncoderImpl::load");
  std::shared_ptr<ConvolutionNode> newConvolution;
  if (newImageToCol) {
    newConvolution = std::make_shared<ConvolutionNode>();
    newConvolution->load(in);
  }
  // Everything has been read by now, so the members are replaced together.
  ModelIoEncoderImpl::operator=(scratch);
  channelsLast = newChannelsLast;
  imageToColFlag = newImageToCol;
  convolution = std::move(newConvolution);
}

} // namespace norvanta
