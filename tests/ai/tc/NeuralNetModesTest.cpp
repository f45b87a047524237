/*
 * Checks how mode names are put together and recognised. A name is a family, optionally followed
 * by a number and "D", and the family tests look only at how the name starts.
 */
#include "norvanta/ai/tc/NeuralNetModes.h"

#include <gtest/gtest.h>

using namespace norvanta;

TEST(NeuralNetModesTest, NamesAreTheFamilyAndTheTileOrder)
{
  // Only -1 means no suffix; other numbers are written as they are, even 0 and -2.
  EXPECT_EQ(NeuralNetModes::getRegularName(-1), "regular");
  EXPECT_EQ(NeuralNetModes::getRegularName(3), "regular_3D");
  EXPECT_EQ(NeuralNetModes::getRegularName(0), "regular_0D");
  EXPECT_EQ(NeuralNetModes::getRegularName(-2), "regular_-2D");
  EXPECT_EQ(NeuralNetModes::getConvInternalStrideFlatteningName(4),
            "conv_internal_stride_flattening_4D");
  EXPECT_EQ(NeuralNetModes::getConvInterExtSizePlanName(2), "conv_inter_ext_size_plan_2D");
  EXPECT_EQ(NeuralNetModes::getConvInternalStrideName(-1), "conv_internal_stride");
}

TEST(NeuralNetModesTest, FamiliesAreRecognisedByPrefix)
{
  EXPECT_TRUE(NeuralNetModes::isRegular("regular"));
  EXPECT_TRUE(NeuralNetModes::isRegular("regular_4D"));
  EXPECT_FALSE(NeuralNetModes::isRegular("reg"));
  EXPECT_FALSE(NeuralNetModes::isRegular(NeuralNetModes::convImageToCol));
  EXPECT_TRUE(NeuralNetModes::isConvInternalStride("conv_internal_stride_3D"));
  // The flattening family starts with the internal stride prefix, so it passes both tests. Code
  // that must tell the two apart has to ask for flattening.
  EXPECT_TRUE(NeuralNetModes::isConvInternalStride("conv_internal_stride_flattening_3D"));
  EXPECT_FALSE(NeuralNetModes::isConvInternalStrideFlattening("conv_internal_stride_3D"));
  EXPECT_FALSE(NeuralNetModes::isConvInterExtSizePlan(""));
}
