/*
 * Checks how the neural net configuration is stored and how a context carries it. save() and
 * load() return the number of bytes they handled, and the length depends on which settings are
 * present. A context owns its configuration but only points to a circuit and a net, which its
 * owner has to link.
 */
#include "base/TestHelpers.h"

#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/NeuralNetContext.h"
#include "norvanta/ai/tc/TensorCircuit.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(NeuralNetConfigTest, SavesAsSevenOrTwelveBytesAndRoundTrips)
{
  NeuralNetConfig plain;
  std::ostringstream p;
  EXPECT_EQ(plain.save(p), 7);
  EXPECT_EQ(p.str(), bytes({1, 1, 0, 0, 0, 0, 0}));

  // Each setting is given a value, so a field left out of save() or load() is more likely to show
  // in the comparison.
  NeuralNetConfig full;
  full.setNormalizePolyActivation(false);
  full.setPolyActivationEvalType(NUMERICAL_STABILITY);
  full.setClearForPhysicalPadding(false);
  full.setExtraLowMemory(true);
  full.setAllowConvInternalStride(true);
  full.setFitMode(true);
  std::stringstream f;
  EXPECT_EQ(full.save(f), 12);
  NeuralNetConfig loaded;
  EXPECT_EQ(loaded.load(f), 12);
  EXPECT_TRUE(loaded == full);
  EXPECT_EQ(loaded.getPolyActivationEvalType(), NUMERICAL_STABILITY);
  EXPECT_EQ(loaded.getNormalizePolyActivation(), false);
}

TEST(NeuralNetConfigTest, ATruncatedStreamOrAnUnknownEvalTypeChangesNothing)
{
  NeuralNetConfig full;
  full.setPolyActivationEvalType(MIN_DEPTH);
  std::ostringstream f;
  full.save(f);
  std::string badType = f.str();
  // Byte 4 belongs to the eval type, and 4 is a value the setter refuses too.
  badType[4] = 4;
  NeuralNetConfig target;
  // Makes the target differ from the defaults, so a load that reset or partly filled it before
  // failing would be noticed.
  target.setExtraLowMemory(true);
  const NeuralNetConfig before = target;
  for (const std::string& bytes : {f.str().substr(0, 9), badType}) {
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_TRUE(target == before);
  }
  EXPECT_THROW(target.setPolyActivationEvalType(static_cast<EvalType>(4)), std::invalid_argument);
  EXPECT_FALSE(target.getPolyActivationEvalType().has_value());
}

TEST(NeuralNetConfigTest, AContextLinksNothingUntilItsOwnerSetsIt)
{
  NeuralNetContext ctx;
  EXPECT_EQ(assertionOf([&] { ctx.getTensorCircuit(); }), "tensorCircuit != NULL");
  EXPECT_EQ(assertionOf([&] { ctx.getNeuralNet(); }), "neuralNet != NULL");
  TensorCircuit tc;
  ctx.setTensorCircuit(&tc);
  ctx.getConfig().setExtraLowMemory(true);
  // Copying takes the configuration along but not the link, so a copy has to be linked again
  // before getTensorCircuit() can be called.
  NeuralNetContext copy(ctx);
  EXPECT_TRUE(copy.getConfig().getExtraLowMemory());
  EXPECT_EQ(assertionOf([&] { copy.getTensorCircuit(); }), "tensorCircuit != NULL");
  NeuralNetContext assigned;
  assigned = ctx;
  EXPECT_EQ(assertionOf([&] { assigned.getTensorCircuit(); }), "tensorCircuit != NULL");
  EXPECT_EQ(&ctx.getTensorCircuit(), &tc);
  std::ostringstream out;
  // Neither the link nor the extra low memory flag lengthens the saved form, which stays at the 7
  // bytes of a default configuration.
  EXPECT_EQ(ctx.save(out), 7);
}
