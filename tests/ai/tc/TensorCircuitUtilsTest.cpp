/*
 * Checks the helper functions that work on tile tensors between and after circuit steps:
 * bootstrapping, packing and extracting, reducing sums, multiplying matrices and comparing results
 * with expected values. The tests encrypt small tensors of counted values on a mockup context,
 * call one helper and decrypt, so expected numbers can be worked out by hand. Failures are matched
 * by their exact text where a rule has its own message. The comparison tests also follow the
 * AccuracyMetrics record that the helpers fill and that aggregate merges.
 */
#include "ai/tc/TcTestNodes.h"
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/AccuracyMetrics.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The counted values are laid out with the first dimension running fastest: in a 4 by 8 tensor,
// element (i, j) is 1 + i + 4j. The sums and scales expected below depend on this.
std::shared_ptr<CTileTensor> encrypted(const HeContext& he, const DoubleTensor& vals,
                                       const TTShape& shape, int chainIndex = -1)
{
  auto res = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*res, shape, vals, chainIndex);
  return res;
}

const TTShape SQUARE = shapeOf({TTDim(4, 4), TTDim(4, 4)});
const TensorDimensionMapping TRIVIAL = TensorDimensionMapping::createTrivial(2);

} // namespace

TEST(TensorCircuitUtilsTest, ABootstrapIsNeededJustAboveTheMinimumChainIndex)
{
  auto he = mockup(16, 12, true, 3, true);
  // The answer flips between 4 and 3: at 4 one more level can still be used, at 3 it cannot. An
  // index of 2 is already too low and is reported as an error instead of a yes.
  for (auto [ci, needed] : std::vector<std::pair<int, bool>>{{6, false}, {4, false}, {3, true}}) {
    auto t = encrypted(*he, counting({4, 4}), SQUARE, ci);
    EXPECT_EQ(TensorCircuitUtils::isBootstrapNeeded(*t, 1), needed) << ci;
  }
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              TensorCircuitUtils::isBootstrapNeeded(*encrypted(*he, counting({4, 4}), SQUARE, 2),
                                                    1);
            }),
            "Tile tensor's chain index is too low :2");
  auto manual = mockup(16, 12, true, 3, false);
  // The last mockup argument is the one that differs. With it false the answer is no, even at
  // chain index 1, where the context above would throw.
  EXPECT_FALSE(
      TensorCircuitUtils::isBootstrapNeeded(*encrypted(*manual, counting({4, 4}), SQUARE, 1), 1));

  std::shared_ptr<const CTileTensor> high = encrypted(*he, counting({4, 4}), SQUARE, 6);
  // When nothing has to be done the same pointer comes back, with no copy made.
  EXPECT_EQ(TensorCircuitUtils::bootstrapIfNeeded(high, 1, false), high);
  std::shared_ptr<const CTileTensor> low = encrypted(*he, counting({4, 4}), SQUARE, 3);
  auto raised = TensorCircuitUtils::bootstrapIfNeeded(low, 1, false);
  EXPECT_NE(raised, low);
  // The helper works on a new tensor; callers that share the low one must not see its chain index
  // move.
  EXPECT_EQ(low->getChainIndex(), 3);
  EXPECT_GT(raised->getChainIndex(), 3);
  // A copy is used so that low stays at 3, and both forms can be compared from the same start.
  CTileTensor inPlace(*low);
  TensorCircuitUtils::bootstrapIfNeededInPlace(inPlace, 1, false);
  EXPECT_EQ(inPlace.getChainIndex(), raised->getChainIndex());
}

TEST(TensorCircuitUtilsTest, LogicalTensorsAreUnscaledAndReorderedOnTheWayOut)
{
  auto he = mockup(16);
  const TensorDimensionMapping swap = TensorDimensionMapping::createFromPerm({1, 0});
  DoubleTensor x = counting({4, 2});
  // The tile shape is given in swapped order: the logical 4 by 2 tensor is stored as 2 by 4, so
  // its dimensions come back right only if extraction undoes the mapping.
  const TTShape shape = shapeOf({TTDim(2, 4), TTDim(4, 4)});
  CTileTensor packed = TensorCircuitUtils::packLogicalTensor(*he, x, shape, swap, 5);
  EXPECT_EQ(packed.getChainIndex(), 5);
  const DoubleTensor back = TensorCircuitUtils::extractLogicalTensor(packed, swap, 1);
  EXPECT_EQ(back.getShape(), x.getShape());
  EXPECT_LT(maxDiff(back, x), 1e-6);
  // Extraction divides by the scale. Element 1 of the counted tensor is 2, so a scale of 4 gives
  // 0.5.
  const DoubleTensor quarter = TensorCircuitUtils::extractLogicalTensor(packed, swap, 4);
  EXPECT_NEAR(quarter.at(1), x.at(1) / 4, 1e-6);
}

TEST(TensorCircuitUtilsTest, ReducingToAShapeSumsWhereTheTargetIsOne)
{
  auto he = mockup(16);
  TTEncoder enc(*he);
  const TTShape from = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  const TTShape to = shapeOf({TTDim(1, 4), TTDim(8, 4)});
  auto t = encrypted(*he, counting({4, 8}), shapeOf({TTDim(4, 4), TTDim(8, 4)}));
  // Dimension 0 goes from 4 to 1 and is summed; dimension 1 is equal in both shapes and is left
  // alone.
  TensorCircuitUtils::reduceSumToShape(*t, to, {});
  const DoubleTensor sums = enc.decryptDecodeDouble(*t);
  ASSERT_EQ(sums.getShape(), (std::vector<int>{1, 8}));
  // Column 2 holds 9 to 12, so the sum is 42.
  EXPECT_NEAR(sums.at(0, 2), 9 + 10 + 11 + 12, 1e-6);

  // Here dimension 0 is already 1, so there is nothing to add up. With the sizes {4, 8} given, the
  // result is still multiplied by 4, as if four equal rows had been summed: element (0, 3) goes
  // from 4 to 16. With no sizes it stays 4.
  for (auto [factors, scale] :
       std::vector<std::pair<std::vector<int>, double>>{{{4, 8}, 4}, {{}, 1}}) {
    auto u = encrypted(*he, counting({1, 8}), to);
    TensorCircuitUtils::reduceSumToShape(*u, to, factors);
    EXPECT_NEAR(enc.decryptDecodeDouble(*u).at(0, 3), 4 * scale, 1e-6);
  }
  // One dimension against two: the shapes are compared position by position, so their ranks must
  // agree and are not padded.
  auto v = encrypted(*he, counting({4}), shapeOf({TTDim(4, 16)}));
  EXPECT_EQ(assertionOf([&] { TensorCircuitUtils::reduceSumToShape(*v, to, {}); }),
            "currentShape.getNumDims() == shape.getNumDims()");
  (void)from;
}

TEST(TensorCircuitUtilsTest, APlaintextOperandIsEncryptedNotTheOtherDecrypted)
{
  auto he = mockup(16, 8);
  // Tiles of 2 by 2 by 4 fill the 16 slots. The third dimension has size 1 and gives the product
  // spare room in the tile.
  const TTShape shape = shapeOf({TTDim(2, 2), TTDim(2, 2), TTDim(1, 4)});
  const TensorDimensionMapping mapping = TensorDimensionMapping::createTrivial(3);
  DoubleTensor av = counting({2, 2, 1});
  DoubleTensor bv = counting({2, 2, 1}, 4);
  auto a = encrypted(*he, av, shape, 7);
  auto bEnc = encrypted(*he, bv, shape, 7);
  PTileTensor bPlain(*he);
  TTEncoder(*he).encode(bPlain, shape, bv, 7);
  // The product of two encrypted operands is the reference for the mixed one, so the test needs no
  // hand-computed matrix.
  const CTileTensor viaEnc = TensorCircuitUtils::matrixMultiplication(*a, mapping, *bEnc, mapping);
  const CTileTensor viaPlain =
      TensorCircuitUtils::matrixMultiplication(*a, mapping, bPlain, mapping);
  EXPECT_EQ(viaPlain.getChainIndex(), 4);
  TTEncoder enc(*he);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(viaPlain), enc.decryptDecodeDouble(viaEnc)), 1e-6);

  // On a context without the secret key the product still runs; with the key loaded
  // afterwards it decrypts to the same values.
  std::stringstream saved, keys;
  // The context and its secret key are saved to separate streams, which lets the second context
  // start without the key.
  he->save(saved);
  he->saveSecretKey(keys);
  MockupContext public_;
  public_.load(saved);
  ASSERT_FALSE(public_.hasSecretKey());
  auto a2 = encrypted(public_, av, shape, 7);
  PTileTensor b2(public_);
  TTEncoder(public_).encode(b2, shape, bv, 7);
  // No secret key is present at this point, so a helper that decrypted the encrypted operand to
  // match the plain one could not finish.
  const CTileTensor product = TensorCircuitUtils::matrixMultiplication(*a2, mapping, b2, mapping);
  // The key is loaded only after the product exists; it serves to read the result, not to compute
  // it.
  public_.loadSecretKey(keys);
  EXPECT_LT(maxDiff(TTEncoder(public_).decryptDecodeDouble(product),
                    enc.decryptDecodeDouble(viaEnc)),
            1e-6);

  // Operands of two contexts are refused before anything changes.
  const int before = b2.getChainIndex();
  // The first operand belongs to one context and the second to the other. The unchanged chain
  // indices afterwards show that the check comes before any level adjustment of the operands.
  EXPECT_THROW(TensorCircuitUtils::matrixMultiplication(*a, mapping, b2, mapping),
               std::invalid_argument);
  EXPECT_EQ(b2.getChainIndex(), before);
  EXPECT_EQ(a->getChainIndex(), 7);
}

TEST(TensorCircuitUtilsTest, AnAddedNodeGetsItsShapesAFreshCacheAndUnitScales)
{
  auto tc = chain(2);
  auto add = append(*tc, fake(ADD_BINARY_NODE, 2), {0, 1});
  tc->getNode(0).setInputShapes({PlainShape({-1, 4}, 0)});
  // Both producers are initialised first, in topological order, since node 1 takes its input from
  // node 0 and the added node needs the shapes of both.
  tc->getNode(0).stepValidateAndInitPlainInfo();
  tc->getNode(1).stepValidateAndInitPlainInfo();
  TensorCircuitUtils::prepareAddedNode(*add);
  // One scale factor of 1.0 is stored for each input, so the new node starts with unscaled inputs.
  EXPECT_EQ(add->getStoredInputScaleFactors(), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(add->getInputShapes().size(), 2u);
  EXPECT_FALSE(add->hasCachedOutput());
}

TEST(TensorCircuitUtilsTest, ExpectedValuesAreBroadcastBeforeTheComparison)
{
  DoubleTensor a = counting({10});
  DoubleTensor b = counting({1, 10});
  // The tensor of lower rank gains a leading dimension of 1; its ten values stay in place.
  TensorCircuitUtils::makeEqualShapes(a, b);
  EXPECT_EQ(a.getShape(), (std::vector<int>{1, 10}));
  // Both sides may need stretching at once: c repeats its column and d its row. At (2, 3), c still
  // shows its third value, 3, and d its fourth, 4.
  DoubleTensor c = counting({3, 1});
  DoubleTensor d = counting({1, 4});
  TensorCircuitUtils::makeEqualShapes(c, d);
  EXPECT_EQ(c.getShape(), (std::vector<int>{3, 4}));
  EXPECT_EQ(d.getShape(), (std::vector<int>{3, 4}));
  EXPECT_EQ(c.at(2, 3), 3);
  EXPECT_EQ(d.at(2, 3), 4);
  // Sizes 3 and 4 cannot be matched since neither is 1, and the refusal leaves the first tensor in
  // its old shape.
  DoubleTensor e = counting({3});
  DoubleTensor f = counting({4});
  EXPECT_EQ(assertionOf([&] { TensorCircuitUtils::makeEqualShapes(e, f); }), "shape1[i] == 1");
  EXPECT_EQ(e.getShape(), (std::vector<int>{3}));
}

TEST(TensorCircuitUtilsTest, ComparisonsFailOnlyBeyondBothThresholdsAndAlwaysOnNaN)
{
  auto he = mockup(16);
  DoubleTensor x = counting({4, 4});
  auto actual = encrypted(*he, x, SQUARE);
  DoubleTensor near = x;
  // Only element 3 differs, 4 against 4.5, so the largest absolute error is 0.5.
  near.at(3) += 0.5;
  struct Case
  {
    double rel, abs;
    bool fails;
  };
  // One satisfied threshold is enough: the first case passes by the relative limit alone, the last
  // by the absolute one alone, and with both at 0 the comparison fails.
  for (const Case& c : {Case{2.0, 0.0, false}, Case{0.0, 0.0, true}, Case{0.0, 0.5, false}}) {
    DoubleFlagSetting rel("intermediateNodesRelErrEps", c.rel);
    DoubleFlagSetting abs("intermediateNodesAbsErrEps", c.abs);
    AccuracyMetrics m;
    if (c.fails) {
      EXPECT_EQ(errorOf<std::runtime_error>([&] {
                  TensorCircuitUtils::compareWithExpected(m, *actual, TRIVIAL, 1, near, false, "");
                }),
                "The FHE output is too far from the expected output");
      // A failed comparison leaves the record empty, so the check comes before the errors are
      // stored.
      EXPECT_TRUE(m.absErrors.empty());
    } else {
      TensorCircuitUtils::compareWithExpected(m, *actual, TRIVIAL, 1, near, false, "");
      EXPECT_NEAR(m.maxAbsError, 0.5, 1e-6);
      EXPECT_EQ(m.absErrors.size(), 1u);
    }
  }
  DoubleFlagSetting rel("intermediateNodesRelErrEps", 2.0);
  // Ordinary comparisons with NaN are false, so a plain "greater than" test would accept it. Even
  // with a limit of 1e300 the helper must reject such a result.
  DoubleFlagSetting abs("intermediateNodesAbsErrEps", 1e300);
  // A scale that is not a number makes every decrypted value NaN.
  AccuracyMetrics m;
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              TensorCircuitUtils::compareWithExpected(m, *actual, TRIVIAL, std::nan(""), x,
                                                      false, "");
            }),
            "The FHE output is too far from the expected output");

  // A verbose report of identical values shows no index lines.
  testing::internal::CaptureStdout();
  TensorCircuitUtils::compareWithExpected(m, *actual, TRIVIAL, 1, x, true, "title");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(startsWith(out, "title:\nActual sample: ")) << out;
  EXPECT_EQ(out.find("FHE value at index "), std::string::npos);
  // Reads the last entry, the one added by the verbose call, where actual and expected values are
  // equal.
  EXPECT_EQ(m.normalizedMses.back(), 0);
}

TEST(TensorCircuitUtilsTest, AnArgmaxIsRankedAmongTheExpectedLogits)
{
  DoubleTensor logits({3});
  logits.init(std::vector<double>{0.1, 0.7, 0.2});
  DoubleTensor pick({3});
  pick.init(std::vector<double>{0, 0, 1});
  AccuracyMetrics m;
  // The rank counts the logits above the chosen one. Index 2 has 0.2, which only 0.7 exceeds, so
  // the rank is 1.
  TensorCircuitUtils::compareArgmaxWithExpected(m, pick, logits, false, "");
  DoubleTensor zeros({1, 3});
  zeros.setVal(0);
  // With no entry set, the first index wins the tie; its logit 0.1 is the smallest, which gives
  // rank 2. The extra dimension of size 1 is ignored.
  TensorCircuitUtils::compareArgmaxWithExpected(m, zeros, logits, false, "");
  DoubleTensor twice({3});
  twice.init(std::vector<double>{0, 1, 1});
  // Of two equal maxima the first is taken, index 1 with 0.7, hence rank 0.
  TensorCircuitUtils::compareArgmaxWithExpected(m, twice, logits, false, "");
  EXPECT_EQ(m.argmaxRanks, (std::vector<int32_t>{1, 2, 0}));
  EXPECT_EQ(assertionOf([&] {
              // A 2 by 2 tensor has two dimensions larger than 1, so there is no single axis to
              // pick along.
              TensorCircuitUtils::compareArgmaxWithExpected(m, counting({2, 2}), logits, false,
                                                            "");
            }),
            "plainActual.getNonTrivialDims().size() == 1");
}

TEST(TensorCircuitUtilsTest, AggregatingFoldsOneRecordIntoAnother)
{
  AccuracyMetrics total;
  // The three arguments are absolute error, relative error and normalized MSE. Starting from an
  // empty record, each one becomes the maximum or total and also the first entry of its list.
  total.aggregate(AccuracyMetrics(0.5, 0.1, 0.2));
  EXPECT_EQ(total.maxAbsError, 0.5);
  EXPECT_EQ(total.absErrors, std::vector<double>{0.5});
  EXPECT_EQ(total.maxRelError, 0.1);
  EXPECT_EQ(total.relErrors, std::vector<double>{0.1});
  EXPECT_EQ(total.totalNormalizedMse, 0.2);
  EXPECT_EQ(total.normalizedMses, std::vector<double>{0.2});
  // A NaN must not replace the maximum of 0.5, and the smaller relative error 0.05 must not lower
  // 0.1.
  total.aggregate(AccuracyMetrics(std::nan(""), 0.05, 0.1));
  EXPECT_EQ(total.maxAbsError, 0.5);
  EXPECT_EQ(total.maxRelError, 0.1);
}
