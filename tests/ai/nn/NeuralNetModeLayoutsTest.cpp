/*
 * Pins down which modes NeuralNet offers for a plain network and which tile dimension receives
 * each input dimension. modesOf turns an architecture into a plain network and asks a fresh
 * NeuralNet on a mockup context for its modes, and the tests compare names, tile dims and batch
 * dims. Only the last test encrypts a network, because getInputLayout is asked of one already set
 * up. The internal flags are shared state: a test that changes one has to put it back, or later
 * mapping checks would see the change.
 */
#include "ai/nn/NetArchBuilder.h"
#include "ai/nn/OpenNeuralNet.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/InternalFlags.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

using Layout = std::vector<std::optional<int>>;
// Marks a tile dimension that holds no input dimension. Entry i of a Layout names the input
// dimension held by tile dimension i: {1, none, 0} puts the features in tile dimension 0, leaves 1
// empty and puts the batch in 2.
const std::nullopt_t none = std::nullopt;

using testutil::errorOf;

std::shared_ptr<HeContext> mockup()
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(1024, 12, 40, 10));
}

std::vector<std::string> namesOf(const std::vector<ModelMode>& modes)
{
  std::vector<std::string> res;
  for (const ModelMode& m : modes)
    res.push_back(m.name);
  return res;
}

// The internal stride option is written before getModelModes runs, since the list of modes depends
// on it. Each call builds its own plain network, so the setting does not carry over to the next
// call.
std::vector<ModelMode> modesOf(const TensorCircuit& arch, const std::string& subclass = "",
                               bool allowInternalStride = false)
{
  auto plain = plainOf(arch, randomWeights(subclass));
  // The option has no public setter; the network's owner sets it on its configuration.
  const_cast<NeuralNetConfig&>(plain->getNeuralNetContext().getConfig())
      .setAllowConvInternalStride(allowInternalStride);
  return NeuralNet(*mockup()).getModelModes(*plain);
}

} // namespace

TEST(NeuralNetModeLayoutsTest, InputLayoutsByModeAndShape)
{
  // The same image shape serves both channel orders, because the expected mappings depend on the
  // order of the dimensions and not on their sizes.
  const PlainShape flat({-1, 3}, 0), image({-1, 1, 8, 8}, 0);
  const struct
  {
    std::string name;
    TensorDimensionMapping got;
    Layout expected;
  } cases[] = {
      {"2-D in 2 dims", NeuralNet::getRegularLayout(2, flat, false), {1, 0}},
      {"2-D in 3 dims", NeuralNet::getRegularLayout(3, flat, false), {1, none, 0}},
      {"4-D channels first", NeuralNet::getRegularLayout(4, image, false), {1, 2, 3, 0}},
      {"4-D channels last", NeuralNet::getRegularLayout(4, image, true), {3, 1, 2, 0}},
      {"flattening, channels first",
       NeuralNet::getConvInternalStrideFlatteningLayout(5, image, false),
       {2, 1, 3, none, 0}},
      {"flattening, channels last",
       NeuralNet::getConvInternalStrideFlatteningLayout(5, image, true),
       {1, 3, 2, none, 0}},
      {"transformer", NeuralNet::getTransformerMapping(), {2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, TensorDimensionMapping(c.expected));
  }
  // Spare tile dimensions are left empty, as with the 2-D input in 3 dims above, but three input
  // dimensions cannot go into two, so this call throws.
  const PlainShape order3({-1, 4, 5}, 0);
  EXPECT_EQ(errorOf([&] { NeuralNet::getRegularLayout(2, order3, false); }),
            "Cannot pack input shape " + order3.toString(VERBOSITY_REGULAR) +
                " into a tile with 2 dimensions");
}

TEST(NeuralNetModeLayoutsTest, ModesOfferedForEachNetwork)
{
  // A 2-D input whose widest node is 2-D runs in two tile dims, batch last.
  NetArch flat({-1, 3});
  flat.square(flat.input);
  const std::vector<ModelMode> flatModes = modesOf(flat.tc);
  // The fatal check guards the indexing below, which needs one element.
  ASSERT_EQ(namesOf(flatModes), std::vector<std::string>{"regular_2D"});
  EXPECT_EQ(flatModes[0].tileDims, 2);
  EXPECT_EQ(flatModes[0].inputsBatchDim, 1);
  EXPECT_FALSE(flatModes[0].outputsBatchDim.has_value());

  EXPECT_EQ(namesOf(modesOf(smallDenseNet().tc)), std::vector<std::string>{"regular_3D"});

  // The convolution modes, internal stride only when the configuration admits it.
  const TensorCircuit conv = smallConvNet().tc;
  EXPECT_EQ(namesOf(modesOf(conv)),
            (std::vector<std::string>{"regular_5D", "conv_inter_ext_size_plan_5D",
                                      "conv_internal_stride_flattening_5D", "conv_image_to_col"}));
  // The lists are compared in order: the admitted mode comes just before conv_image_to_col.
  EXPECT_EQ(namesOf(modesOf(conv, "", true)),
            (std::vector<std::string>{"regular_5D", "conv_inter_ext_size_plan_5D",
                                      "conv_internal_stride_flattening_5D",
                                      "conv_internal_stride_5D", "conv_image_to_col"}));
  for (const ModelMode& m : modesOf(conv))
    EXPECT_EQ(m.inputsBatchDim, m.name == "conv_image_to_col" ? 2 : 4) << m.name;

  // A 4-D batch normalisation after the convolution needs 4 tile dims in image-to-column.
  NetArch bn({-1, 1, 8, 8});
  auto norm = bn.add(BATCH_NORM_NODE, {bn.conv(bn.input, 2, 3, 1)});
  dynamic_cast<BatchNormNode&>(*norm).setAxis(1);
  bn.dense(bn.add(FLATTEN_NODE, {norm}), 3);
  // The normalisation raises the minimum tile order of this mode to 4, and getModelModes then
  // leaves the mode out.
  EXPECT_EQ(NeuralNet::getMinApplicableTileOrder(bn.validated(), "conv_image_to_col"), 4);
  const std::vector<std::string> bnModes = namesOf(modesOf(bn.tc));
  EXPECT_EQ(std::count(bnModes.begin(), bnModes.end(), "conv_image_to_col"), 0);
}

TEST(NeuralNetModeLayoutsTest, SubclassesChooseTheirSingleMode)
{
  // The circuit is the convolution network that gets several modes above; here the subclass string
  // alone decides.
  const TensorCircuit conv = smallConvNet().tc;
  const std::vector<ModelMode> bert = modesOf(conv, "bert");
  ASSERT_EQ(namesOf(bert), std::vector<std::string>{"transformer_3d"});
  EXPECT_EQ(bert[0].tileDims, 3);
  EXPECT_EQ(bert[0].inputsBatchDim, 2);

  InternalFlags& flags = norvantaInternalFlags();
  const bool saved = flags.transformerUseSplitDims();
  // Both calls that depend on the flag run before it is restored, and their results are checked
  // afterwards. By the time split.at(0) could throw on an empty list, the flag is back.
  flags.setBool("transformerUseSplitDims", true);
  const std::vector<ModelMode> split = modesOf(conv, "bert");
  const TensorDimensionMapping splitMapping = NeuralNet::getTransformerMapping();
  flags.setBool("transformerUseSplitDims", saved);
  EXPECT_FALSE(split.at(0).inputsBatchDim.has_value());
  // Input dimension 2 is now spread over tile dimensions 2 and 0. Tile dimension 2 is the batch's
  // in the unsplit mapping {2, 1, 0}.
  EXPECT_EQ(splitMapping.origToPackedDims(2), (std::vector<int>{2, 0}));

  const std::vector<ModelMode> generation = modesOf(conv, "custom_generation");
  ASSERT_EQ(namesOf(generation), std::vector<std::string>{"custom_generation_3d"});
  EXPECT_FALSE(generation[0].inputsBatchDim.has_value());

  // Subclass names are case sensitive. The plain network still builds with this one; asking for
  // its modes is what throws.
  auto plain = plainOf(conv, randomWeights("Bert"));
  EXPECT_EQ(errorOf([&] { NeuralNet(*mockup()).getModelModes(*plain); }),
            "Unrecognized NN subclass: Bert");
}

TEST(NeuralNetModeLayoutsTest, TheModeNameMustMatchItsTileDims)
{
  const auto he = mockup();
  OpenNeuralNet net(*he);
  // The tile of 4 * 4 * 64 fills the 1024 slots, with the batch in tile dimension 2.
  net.encodeEncrypt(*plainOf(smallDenseNet().tc),
                    HeProfile::createForTest(HeConfigRequirement::insecure(1024, 12, 40, 10),
                                             TTShape({4, 4, 64}), "regular_3D", 2, true, false,
                                             NONE, "Mockup_Mockup"));
  ASSERT_TRUE(net.isInitialized());
  // setMode accepts the mismatched pair, and the refusal comes from getInputLayout. With 4 dims
  // the name agrees, and the 2-D input gets features first, batch last and two empty dimensions
  // between.
  net.setMode("regular_4D", 5);
  EXPECT_EQ(errorOf([&] { net.getInputLayout(); }), "Unknown or unsupported NN mode regular_4D");
  net.setMode("regular_4D", 4);
  EXPECT_EQ(net.getInputLayout(), TensorDimensionMapping(Layout{1, none, none, 0}));
}
