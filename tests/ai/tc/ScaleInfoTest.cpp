/*
 * Checks how a node's output scale factor follows from its input scales, and back again. The first
 * test computes both directions on bare ScaleInfo objects. The other two use a small chain of
 * nodes: one asks whether a change of scale lies within given bounds, the other follows scale
 * values through the setters. There the input node is initialised before its consumer, which then
 * starts from the input's scale.
 */
#include "ai/tc/TcTestNodes.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/tc/ScaleInfo.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(ScaleInfoTest, ForwardAndBackwardByFunctionType)
{
  ScaleInfo identity;
  EXPECT_EQ(identity.computeForward({2.0, 2.0}), 2.0);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { identity.computeForward({2.0, 3.0}); }),
            "input scale factor must be the sameIdentity");
  EXPECT_THROW(identity.computeForward({}), std::out_of_range);
  // NaN compares unequal even to itself, so two NaN scales fail the check for equal inputs.
  EXPECT_THROW(identity.computeForward({NAN, NAN}), std::runtime_error);

  ScaleInfo mult;
  mult.functionType = ScaleInfo::MULT_SCALAR;
  mult.multiplier = 4;
  EXPECT_EQ(mult.computeForward({2.0, 2.0}), 8.0);
  EXPECT_EQ(mult.computeBackward(8.0), 2.0);

  ScaleInfo pow;
  pow.functionType = ScaleInfo::POW;
  pow.exponent = 2.0;
  pow.multiplier = 0.5;
  // Forward gives 0.5 * 3^2 = 4.5, and backward undoes it as sqrt(4.5 / 0.5) = 3.
  EXPECT_EQ(pow.computeForward({3.0}), 4.5);
  EXPECT_DOUBLE_EQ(pow.computeBackward(4.5), 3.0);

  ScaleInfo product;
  product.functionType = ScaleInfo::INPUT_PRODUCT;
  EXPECT_EQ(product.computeForward({2.0, 5.0}), 10.0);
  EXPECT_EQ(assertionOf([&] { product.computeForward({1.0, 2.0, 3.0}); }), "inScales.size() == 2");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { product.computeBackward(10.0); }),
            "Cannot calculate input scale factor for the required node function type:"
            "Input Product");
  EXPECT_EQ(product.computeOtherInputForBinaryNode(10.0, 2.0), 5.0);
  // Identity needs equal inputs, so the other input has the known one's scale 2, not 10 / 2 = 5.
  EXPECT_EQ(identity.computeOtherInputForBinaryNode(10.0, 2.0), 2.0);
}

TEST(ScaleInfoTest, AnAdjustableNodeBoundsItsRatioExclusively)
{
  auto tc = chain(2);
  auto node = std::static_pointer_cast<FakeNode>(tc->getSharedPtrForNode(tc->getNode(1)));
  tc->getNode(0).getOutputMetadata().scaleFactor = 2.0;
  node->getOutputMetadata().scaleFactor = -4.0;
  EXPECT_TRUE(node->isValidScaleChange(0.5, 2.0));
  node->adjustable = true;
  // The scale goes from 2 to -4, a ratio of size 2 that just touches the upper bound; 3 / 2 = 1.5
  // below lies between the bounds.
  EXPECT_FALSE(node->isValidScaleChange(0.5, 2.0));
  node->getOutputMetadata().scaleFactor = 3.0;
  EXPECT_TRUE(node->isValidScaleChange(0.5, 2.0));
  append(*tc, std::make_shared<FakeNode>(ADD_BINARY_NODE, "Add_Binary", 2), {0, 1})->getType();
  auto binary = std::static_pointer_cast<FakeNode>(tc->getSharedPtrForNode(tc->getNode(2)));
  binary->adjustable = true;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { binary->isValidScaleChange(0.5, 2.0); }),
            "Defalt scale change test applies only to nodes with one input");
}

TEST(ScaleInfoTest, TheSettersKeepInputAndOutputScalesTogether)
{
  auto tc = chain(2);
  TcNode& input = tc->getNode(0);
  TcNode& node = tc->getNode(1);
  input.getOutputMetadata().scaleFactor = 8.0;
  input.initScaleHandlingMembers();
  node.initScaleHandlingMembers();
  EXPECT_EQ(input.getStoredInputScaleFactors(), std::vector<double>{8.0});
  EXPECT_EQ(node.getOutputScaleFactor(), 8.0);
  input.setOutputScaleFactor(16.0);
  EXPECT_EQ(input.getStoredInputScaleFactors(), std::vector<double>{16.0});
  node.setOutputScaleFactor(4.0);
  EXPECT_EQ(node.getStoredInputScaleFactors(), std::vector<double>{4.0});
  EXPECT_THROW(node.setInputScaleFactor(1.0, 1), std::out_of_range);

  // Where the input scales come from follows the developer flag.
  {
    FlagSetting on("newScaleHandleAlgorithm", true);
    // With the flag on, the scale is read from the producer's output, last set to 16; with it off,
    // from the node's own stored value, which became 4 when its output was set.
    EXPECT_EQ(node.getInputScaleFactor(0), 16.0);
    EXPECT_EQ(node.getInputScaleFactors(), std::vector<double>{16.0});
    EXPECT_EQ(input.getInputScaleFactor(5), 16.0);
  }
  {
    FlagSetting off("newScaleHandleAlgorithm", false);
    EXPECT_EQ(node.getInputScaleFactor(0), 4.0);
    EXPECT_THROW(input.getInputScaleFactor(5), std::out_of_range);
  }
}
