/*
 * Checks how NeuralNetIoEncoderImpl rearranges an image for a convolution, turning patches into
 * columns, and how it is saved and loaded. The convolution's geometry has to be handed over with
 * setImageToColDetails before imageToCol can be used. Test images encode their own coordinates in
 * each value, so an expected column can be read off directly. Host supplies the initialised model
 * that an encoder needs.
 */
#include "ai/TestLinear.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNetIoEncoderImpl.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A channels-first convolution of a 4x4 image of one channel, without its network.
ConvolutionNode convolution(int kernel, int stride, int filters)
{
  ConvolutionNode conv;
  conv.setWindow(kernel, kernel);
  conv.setStrides(stride, stride);
  conv.setNumFilters(filters);
  conv.setInputShapes({PlainShape({-1, 1, 4, 4}, 0)});
  // The usual output size without padding: kernel 2 gives (4 - 2) / 2 + 1 = 2 with stride 2 and (4
  // - 2) / 1 + 1 = 3 with stride 1.
  const int out = (4 - kernel) / stride + 1;
  conv.setOutputShape(PlainShape({-1, filters, out, out}, 0));
  return conv;
}

// t[r, c, b] = 100 b + 10 r + c.
std::shared_ptr<const DoubleTensor> image(int batch)
{
  // The batch is the last dimension here, unlike in the convolution's own shapes, where it is
  // first.
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{4, 4, batch});
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      for (int b = 0; b < batch; ++b)
        t->at(r, c, b) = 100 * b + 10 * r + c;
  return t;
}

// The values of column p of r for sample b, down the rows.
std::vector<double> column(const DoubleTensor& r, int p, int b)
{
  std::vector<double> res;
  for (int k = 0; k < r.getDimSize(0); ++k)
    res.push_back(r.at(k, p, b));
  return res;
}

// The encoder's host: any initialised model whose input tiles are 4 x 4.
struct Host
{
  // The order of the members matters: the context is made from the profile and the model from the
  // context. Encoders refer to the model, so a test keeps its Host alive as long as they are in
  // use.
  HeProfile profile = linearProfile({4, 4});
  std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  TestLinear model{*he};
  Host() { model.encode(*linearPlain(), profile); }
};

// The using declarations make the body writer callable from a test, so the bytes can be compared
// without the header that save() may add.
struct ExposedEncoder : NeuralNetIoEncoderImpl
{
  using NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl;
  using NeuralNetIoEncoderImpl::saveImpl;
};

struct ExposedBase : ModelIoEncoderImpl
{
  using ModelIoEncoderImpl::ModelIoEncoderImpl;
  using ModelIoEncoderImpl::saveImpl;
};

} // namespace

TEST(NeuralNetIoEncoderImplTest, PatchesBecomeColumnsOncePerFilterInRowMajorOrder)
{
  Host host;
  NeuralNetIoEncoderImpl encoder(host.model, false);
  EXPECT_FALSE(encoder.isImageToCol());
  encoder.setImageToColDetails(convolution(2, 2, 2));
  EXPECT_TRUE(encoder.isImageToCol());

  const auto t = image(3);
  const DoubleTensor r = *encoder.imageToCol(t);
  // Four rows for the 2x2 patch, and eight columns for four patches times two filters. Copies for
  // the filters lie side by side, so columns 0 and 1 are both the top left patch, column 2 starts
  // the patch to its right, and column 7 is the second copy of the bottom right one.
  EXPECT_EQ(r.getShape(), (std::vector<int>{4, 8, 3}));
  for (int b = 0; b < 3; ++b) {
    const std::vector<double> topLeft = {100. * b, 100. * b + 1, 100. * b + 10, 100. * b + 11};
    EXPECT_EQ(column(r, 0, b), topLeft);
    EXPECT_EQ(column(r, 1, b), topLeft);
    EXPECT_EQ(column(r, 2, b), (std::vector<double>{100. * b + 2, 100. * b + 3, 100. * b + 12,
                                                    100. * b + 13}));
    EXPECT_EQ(column(r, 7, b), (std::vector<double>{100. * b + 22, 100. * b + 23, 100. * b + 32,
                                                    100. * b + 33}));
  }

  // A second call replaces the geometry. Stride 1 gives 3 x 3 = 9 patches for one filter, and
  // column 4 is the middle one, which starts at row 1, column 1 and so begins with 11.
  encoder.setImageToColDetails(convolution(2, 1, 1));
  const DoubleTensor s = *encoder.imageToCol(image(1));
  EXPECT_EQ(s.getShape(), (std::vector<int>{4, 9, 1}));
  EXPECT_EQ(column(s, 4, 0), (std::vector<double>{11, 12, 21, 22}));
  // The source image must come through unchanged, hence the comparison with a fresh one.
  EXPECT_EQ(t->getFlattened(false), image(3)->getFlattened(false));
}

TEST(NeuralNetIoEncoderImplTest, AnImageOfAnotherShapeOrAMissingConvolutionIsRefused)
{
  Host host;
  NeuralNetIoEncoderImpl encoder(host.model, false);
  EXPECT_THROW(encoder.imageToCol(image(1)), std::logic_error);
  encoder.setImageToColDetails(convolution(2, 2, 2));
  auto wrong = std::make_shared<const DoubleTensor>(std::vector<int>{4, 5, 2});
  const std::string error = errorOf<std::runtime_error>([&] { encoder.imageToCol(wrong); });
  // rfind with position 0 matches only at the start, so this tests a prefix.
  EXPECT_EQ(error.rfind("Expecting shape ", 0), 0u) << error;
  EXPECT_NE(error.find(" but found "), std::string::npos) << error;
  // Predict mode takes one input: two fail before anything is computed.
  EXPECT_THROW(encoder.preprocess({image(1), image(1)}, false), assert_error);
}

TEST(NeuralNetIoEncoderImplTest, TheSavedBodyCarriesTheFlagsAndTheConvolutionGeometry)
{
  Host host;
  ExposedEncoder plainEncoder(host.model, true);
  ExposedBase base(host.model);
  std::ostringstream ours, theirs;
  plainEncoder.saveImpl(ours);
  base.saveImpl(theirs);
  // The derived body is the base body followed by two flag bytes. The explicit length 2 is needed:
  // the second byte is zero, and a string built from the literal alone would end before it.
  EXPECT_EQ(ours.str(), theirs.str() + std::string("\x01\x00", 2));

  NeuralNetIoEncoderImpl encoder(host.model, false);
  encoder.setImageToColDetails(convolution(2, 1, 3));
  std::stringstream saved;
  encoder.save(saved);
  const auto loaded =
      std::dynamic_pointer_cast<NeuralNetIoEncoderImpl>(Saveable::load(*host.he, saved));
  // load returns a base pointer, and the cast gives null for another type, so this has to stop the
  // test before loaded is used.
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->isImageToCol());
  EXPECT_FALSE(loaded->isChannelsLast());
  // Nine patches times three filters make the 27 columns, so kernel, stride and filter count must
  // all have survived the round trip.
  EXPECT_EQ(loaded->imageToCol(image(2))->getShape(), (std::vector<int>{4, 27, 2}));
  EXPECT_EQ(loaded->imageToCol(image(2))->getFlattened(false),
            encoder.imageToCol(image(2))->getFlattened(false));

  // A cut body is refused.
  const std::string bytes = saved.str();
  std::istringstream cut(bytes.substr(0, bytes.size() - 3));
  EXPECT_ANY_THROW(Saveable::load(*host.he, cut));
}
