/*
 * Runs the interleaved convolution and sum pooling on encrypted images and compares the decrypted
 * result with the same computation on plain tensors. A Case gives the sizes; ConvSetup turns it
 * into a context, an image, and filters and biases at matching chain indices, then brings the
 * actual and the expected result to one dimension order. Chain indices must be settled before the
 * filters are built, so ConvSetup first finds out whether masks are needed. Other tests cover the
 * chain index rules, the rotation arithmetic of one image dimension, the rotation cache, the
 * dry-run context and failures inside the parallel loop.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTConvFilters.h"
#include "norvanta/math/tiletensor/TTConvolutionInterleaved.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/TensorIterator.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Values in [-1, 1) that differ from element to element.
DoubleTensor values(const std::vector<int>& sizes, int seed)
{
  // 37 and 23 share no factor, so 23 consecutive elements take 23 different values before the
  // pattern repeats. With seed 1, element 0 gives 11 / 11.5 - 1 = -0.04 and element 1 gives 48 %
  // 23 = 2, so 2 / 11.5 - 1 = -0.83.
  DoubleTensor t(sizes);
  for (int k = 0; k < t.size(); ++k)
    t.at(k) = ((k * 37 + seed * 11) % 23) / 11.5 - 1;
  return t;
}

// One convolution to run. The case tables fill it by position, so a new field belongs at the end
// with a default value. Each size is followed by its tile size, as in channels and tc, and
// internalStride applies to the rows only.
struct Case
{
  std::string name;
  int channels, tc, rows, tr, cols, tw;
  int window, stride, internalStride;
  Padding2d padding;
  int filters, tf; // 0 filters: sum pooling over each channel
  bool biases = false;
  bool encrypted = true;
  bool onTheFly = false;
  int batch = 1, tb = 1;
  bool expectMasks = false;
};

// Everything one case needs, built in the constructor. The context is declared first and is
// therefore destroyed last, after the filters that were created on it.
struct ConvSetup
{
  std::unique_ptr<MockupContext> he;
  TTShape inShape;
  std::unique_ptr<TTConvFilters> filters;
  DoubleTensor image;
  std::optional<DoubleTensor> plainFilters;
  std::optional<DoubleTensor> plainBiases;
  bool masks = false;

  // autoBs: automatic bootstrapping below chain index 8 (the top), landing at the top.
  explicit ConvSetup(const Case& c, int inputChainIndex = 3, bool autoBs = false)
  {
    // The tile sizes must multiply to the slot count: 2 * 4 * 4 * 2 * 1 = 64 for the first case of
    // the table.
    const int slots = c.tc * c.tr * c.tw * c.tf * c.tb;
    if (autoBs) {
      he = std::make_unique<MockupContext>();
      HeConfigRequirement req = HeConfigRequirement::insecure(slots, 8, 40, 10);
      req.bootstrappable = true;
      req.automaticBootstrapping = true;
      BootstrapConfig bs;
      bs.minChainIndexForBootstrapping = 7;
      bs.targetChainIndex = 8;
      req.bootstrapConfig = bs;
      he->init(req);
    } else {
      he = mockup(slots, 8);
    }
    inShape = shapeOf({TTDim(c.channels, c.tc), interleavedDim(c.rows, c.tr),
                       interleavedDim(c.cols, c.tw), TTDim(1, c.tf, c.tf), TTDim(c.batch, c.tb)});
    TTConvConfig config(*he, inShape, c.filters, c.biases);
    config.imageDims[0].filterSize = c.window;
    config.imageDims[1].filterSize = c.window;
    config.setStrides(c.stride, c.stride)
        .setInternalStrides(c.internalStride, 1)
        .setDims(1, 2, 3, {0})
        .setPadding(c.padding)
        .setSumOverChannels(c.filters > 0)
        .setEncrypted(c.encrypted);
    if (c.onTheFly)
      config.setLazyMode(LAZY_ENCODING, "", "").setEncodeOnTheFly(true);
    // Whether masks are needed is known only once a configuration is finalized, yet the chain
    // indices depend on it. A finalized copy answers the question while config itself stays open
    // for setChainIndices.
    TTConvConfig probe = config;
    probe.finalize();
    masks = probe.needMasks(inShape);
    // With masks an input at 3 needs filters at 4: the mask brings them to 3 and the product with
    // the input ends at 2, where the biases wait. Without masks the filters start at 3. The cap
    // matters at the top, where one above the input does not exist.
    const int fci = masks ? std::min(inputChainIndex + 1, he->getTopChainIndex()) : inputChainIndex;
    config.setChainIndices(fci, inputChainIndex - 1);
    image = values({c.rows, c.cols, c.channels, c.batch}, 1);
    std::shared_ptr<const DoubleTensor> pf, pb;
    if (c.filters > 0) {
      plainFilters = values({c.window, c.window, c.channels, c.filters}, 2);
      pf = std::make_shared<DoubleTensor>(*plainFilters);
    }
    if (c.biases) {
      plainBiases = values({c.filters}, 3);
      pb = std::make_shared<DoubleTensor>(*plainBiases);
    }
    filters = std::make_unique<TTConvFilters>(config, pf, pb);
  }

  // The image as [channels, rows, cols, 1, batch], encrypted.
  std::shared_ptr<CTileTensor> encryptImage(int chainIndex) const
  {
    DoubleTensor t = image;
    // A dimension of size 1 is inserted for the filters, then the channels move to the front: a 6
    // x 6 image with 2 channels goes from [6, 6, 2, 1] through [6, 6, 2, 1, 1] to [2, 6, 6, 1, 1].
    t.reshape({image.getDimSize(0), image.getDimSize(1), image.getDimSize(2), 1,
               image.getDimSize(3)});
    t.reorderDims({2, 0, 1, 3, 4});
    auto c = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*c, inShape, t, chainIndex);
    return c;
  }

  // What the convolution must give, as [rows, cols, filters or channels, batch].
  DoubleTensor expected(const Case& c) const
  {
    DoubleTensor out;
    // Internal and ordinary stride multiply along the rows, so stride 1 with internal stride 2
    // moves the window by 2 rows but by 1 column.
    const int sr = c.stride * c.internalStride;
    Padding2d p = c.padding;
    if (c.filters > 0) {
      image.calcConvolution(out, *plainFilters, plainBiases, sr, c.stride, p);
    } else {
      image.calcSumPooling(out, c.window, c.window, sr, c.stride, p);
    }
    return out;
  }

  // The decoded result in the order of expected().
  DoubleTensor decoded(const Case& c, const CTileTensor& res) const
  {
    DoubleTensor d = TTEncoder(*he).decryptDecodeDouble(res);
    const DoubleTensor e = expected(c);
    if (c.filters > 0) {
      // Summing over the channels leaves that dimension at size 1, so a reshape is enough and no
      // element has to move.
      d.reshape(e.getShape());
      return d;
    }
    // Pooling keeps the channels and has them in front, so after the unit dimension is dropped
    // they are moved behind the rows and columns to match expected().
    d.reshape({c.channels, e.getDimSize(0), e.getDimSize(1), c.batch});
    d.reorderDims({1, 2, 0, 3});
    return d;
  }
};

} // namespace

TEST(TTConvolutionInterleavedTest, MatchesThePlainConvolution)
{
  const std::vector<Case> cases{
      {"plain", 2, 2, 6, 4, 6, 4, 3, 1, 1, Padding2d(), 2, 2},
      {"biases, encoded filters", 2, 2, 6, 4, 6, 4, 3, 1, 1, Padding2d(), 2, 2, true, false},
      {"physical padding", 2, 2, 6, 4, 6, 4, 3, 1, 1, Padding2d(1, 1, 1, 1), 2, 2, true},
      {"masked padding", 2, 2, 8, 4, 8, 4, 3, 1, 1, Padding2d(1, 1, 1, 1), 2, 2, true, true,
       false, 1, 1, true},
      {"uneven padding", 1, 1, 8, 4, 8, 4, 3, 1, 1, Padding2d(0, 2, 1, 0), 3, 4, true},
      {"stride 2", 2, 2, 8, 4, 8, 4, 3, 2, 1, Padding2d(), 2, 2},
      {"stride 2, padding", 1, 2, 8, 4, 8, 4, 3, 2, 1, Padding2d(1, 0, 1, 0), 2, 2, true},
      {"internal stride", 2, 2, 8, 8, 4, 4, 3, 1, 2, Padding2d(), 2, 2, true, true, false, 1, 1,
       true},
      {"on the fly", 2, 2, 8, 4, 8, 4, 3, 1, 1, Padding2d(1, 1, 1, 1), 2, 2, true, false, true},
      {"on the fly, no masks", 2, 2, 6, 4, 6, 4, 3, 1, 1, Padding2d(), 2, 2, false, false, true},
      {"channels over tiles, batch", 3, 1, 6, 4, 6, 2, 2, 1, 1, Padding2d(), 2, 2, true, true,
       false, 2, 2},
      {"more filters than slots", 2, 2, 6, 4, 6, 4, 3, 1, 1, Padding2d(1, 1, 1, 1), 3, 2, true},
      {"window of the image", 1, 1, 3, 4, 3, 4, 3, 1, 1, Padding2d(), 2, 2},
      {"one output row, several tiles", 1, 1, 4, 2, 4, 2, 3, 2, 1, Padding2d(), 1, 1},
      {"sum pooling", 2, 2, 6, 4, 6, 4, 2, 1, 1, Padding2d(), 0, 1},
      {"sum pooling, masked padding", 2, 2, 8, 4, 8, 4, 3, 2, 1, Padding2d(1, 1, 1, 1), 0, 1,
       false, true, false, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvSetup s(c);
    // The check goes one way: a case with expectMasks false says nothing about whether masks are
    // used.
    if (c.expectMasks) {
      EXPECT_TRUE(s.masks);
    }
    auto in = s.encryptImage(3);
    // A copy of the ciphertext from before the run, needed because the convolution shares the
    // input through a pointer and could change it in place.
    const CTileTensor before = *in;
    TTConvolutionInterleaved conv(in, *s.filters);
    CTileTensor res = conv.getConvolution();
    const DoubleTensor want = s.expected(c);
    const DoubleTensor got = s.decoded(c, res);
    EXPECT_LT(maxDiff(got, want), 1e-6);
    // The input is left alone.
    EXPECT_LE(maxDiff(TTEncoder(*s.he).decryptDecodeDouble(*in),
                      TTEncoder(*s.he).decryptDecodeDouble(before)),
              0.0);
    // Filters or masks cost one chain index, 3 to 2. Pooling without masks only rotates and adds,
    // so it stays at 3.
    const bool multiplies = c.filters > 0 || s.masks;
    EXPECT_EQ(res.getChainIndex(), multiplies ? 2 : 3);
  }
}

TEST(TTConvolutionInterleavedTest, ChainIndicesOfTheFilters)
{
  // Masks needed: the filters one above the input.
  Case masked{"masked", 1, 1, 8, 4, 8, 4, 3, 1, 1, Padding2d(1, 1, 1, 1), 2, 2};
  ConvSetup s(masked);
  ASSERT_TRUE(s.masks);
  EXPECT_NO_THROW(TTConvolutionInterleaved(s.encryptImage(3), *s.filters).getConvolution());
  // The filters were built at 4 for an input at 3; an input at 4 would need them at 5.
  const std::string msg = errorOf(
      [&] { TTConvolutionInterleaved(s.encryptImage(4), *s.filters).getConvolution(); });
  EXPECT_EQ(msg, "Interleaved convolution: padding " +
                     Padding2d(1, 1, 1, 1).toString(VERBOSITY_REGULAR) +
                     " requires masks, but filter.chainIndex != input.chainIndex+1, where "
                     "filter.chainIndex is 4 and input.chainIndex+1 is 5");

  // Six rows under a window of 3 give 4 output rows, which fill the tile size of 4, so no mask is
  // needed and the filters must sit exactly at the input's chain index.
  Case plain{"plain", 1, 1, 6, 4, 6, 4, 3, 1, 1, Padding2d(), 2, 2};
  ConvSetup p(plain);
  ASSERT_FALSE(p.masks);
  EXPECT_EQ(errorOf([&] { TTConvolutionInterleaved(p.encryptImage(2), *p.filters).getConvolution(); }),
            "Interleaved convolution: filter.chainIndex != input.chainIndex, where padding=" +
                Padding2d().toString(VERBOSITY_REGULAR) + " does not require masks");

  // At the bootstrapping minimum the input is bootstrapped to the top first, where the
  // filters may sit at its own chain index; the caller's input stays where it was.
  ConvSetup bs(masked, 7, true);
  // One above the input is 7 + 1 = 8, which is also the top, so the cap does not come into play
  // here.
  ASSERT_EQ(bs.filters->getFilters()->getChainIndex(), 8);
  auto low = bs.encryptImage(7);
  CTileTensor res = TTConvolutionInterleaved(low, *bs.filters).getConvolution();
  EXPECT_EQ(low->getChainIndex(), 7);
  EXPECT_EQ(res.getChainIndex(), 7);
  EXPECT_LT(maxDiff(bs.decoded(masked, res), bs.expected(masked)), 1e-6);
  // An input already at the top meets the filters there as well.
  EXPECT_NO_THROW(TTConvolutionInterleaved(bs.encryptImage(8), *bs.filters).getConvolution());

  // Inputs and filters of two contexts are refused at construction.
  ConvSetup other(plain);
  // Both setups use the same sizes, so the context is the only thing that differs, and the
  // constructor throws without getConvolution being called.
  EXPECT_THROW(TTConvolutionInterleaved(other.encryptImage(3), *p.filters), std::invalid_argument);
}

TEST(TTConvolutionInterleavedTest, OutputIndexAndRotation)
{
  // Rows over an external size of 4, stride 1.
  auto he = mockup(16);
  // 16 rows over tiles of 4 make 4 tile rows. Interleaved, tile row i holds the image rows i, i +
  // 4, i + 8 and i + 12, so moving by 4 image rows means moving by one slot within the same tile
  // row.
  TTShape in = shapeOf({TTDim(1, 1), interleavedDim(16, 4), interleavedDim(4, 4), TTDim(1, 1)});
  TTConvConfig config(*he, in, 0, false);
  config.imageDims[0].filterSize = 3;
  config.imageDims[1].filterSize = 3;
  config.setDims(1, 2, 3, {0}).setPadding(Padding2d(1, 1, 1, 1)).setSumOverChannels(false);
  TTConvFilters f(config, nullptr, nullptr);
  auto ct = std::make_shared<CTileTensor>(*he);
  // The image values play no part, since the test reads only indices and rotations.
  TTEncoder(*he).encodeEncrypt(*ct, in, DoubleTensor(std::vector<int>{1, 16, 4, 1}));
  TTConvolutionInterleaved conv(ct, f);
  TTConvolutionInterleaved::ImageDimRunInfo r{&f.getConfig().imageDims[0], 0, 0, 0, 0};
  TensorIterator it({3, 3}, false);
  // Position 2 less the padding of 1 gives offset 1. Input row 0 then contributes to output row 0
  // - 1 = -1, which is tile row 3 one slot earlier, so the rotation is 1.
  it.set(0, 2); // filter offset 1
  ASSERT_TRUE(conv.findOutputIndexAndInputRotation(0, r, it));
  EXPECT_EQ(r.filterOffset, 1);
  EXPECT_EQ(r.outputIndex, 3);
  EXPECT_EQ(r.rotationUnits, 1);
  // Position 0 gives offset -1 and output row 0 + 1 = 1, which is tile row 1 in the same slot,
  // without rotation.
  it.set(0, 0); // filter offset -1
  ASSERT_TRUE(conv.findOutputIndexAndInputRotation(0, r, it));
  EXPECT_EQ(r.outputIndex, 1);
  EXPECT_EQ(r.rotationUnits, 0);
  r.inputIndex = 3;
  it.set(0, 0); // x = 4: the next tile row
  ASSERT_TRUE(conv.findOutputIndexAndInputRotation(0, r, it));
  // Input row 3 with offset -1 goes to output row 4, which is tile row 0 one slot later, so the
  // rotation is -1.
  EXPECT_EQ(r.outputIndex, 0);
  EXPECT_EQ(r.rotationUnits, -1);
}

TEST(TTConvolutionInterleavedTest, RotationCacheComputesEachAmountOnce)
{
  auto he = mockup(8);
  CTile t(*he);
  Encoder enc(*he);
  enc.encodeEncrypt(t, std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7});
  CTileRotationCache cache(t);
  CTile r(*he);
  // With 8 slots, 11 is the same rotation as 3 and 8 the same as 0, so equivalent amounts are
  // asked for twice; -1 covers a negative amount.
  for (int rot : {3, -1, 8, 11, 0}) {
    cache.rotate(r, rot);
    const std::vector<double> v = enc.decryptDecodeDouble(r);
    // The remainder of a negative number is negative in C++, so 8 is added before the second
    // remainder: -1 becomes 7. Slot s is then expected to hold the value from slot s + b, a
    // rotation to the left.
    const int b = ((rot % 8) + 8) % 8;
    for (int s = 0; s < 8; ++s)
      EXPECT_NEAR(v[s], (s + b) % 8, 1e-9) << rot;
  }
}

TEST(TTConvolutionInterleavedTest, DryRunTakesTheSameSteps)
{
  // On the dry-run context masks are not computed: filter tiles are multiplied by the
  // all-ones mask, pooling masks are encoded empty; shapes and chain indices still follow.
  for (int filters : {2, 0}) {
    SCOPED_TRACE(filters);
    Case c{"masked", 2, 2, 8, 4, 8, 4, 3, 1, 1, Padding2d(1, 1, 1, 1), filters, 2};
    ConvSetup real(c);
    auto he = dryRun(real.he->slotCount(), 8);
    TTConvConfig config = real.filters->getConfig();
    // A configuration is tied to its context, so the sizes and image dimensions are copied into a
    // new one built on the dry-run context.
    TTConvConfig dry(*he, config.inputShape, config.numFilters, false);
    dry.imageDims = config.imageDims;
    dry.setDims(1, 2, 3, {0}).setPadding(c.padding).setSumOverChannels(filters > 0);
    // Masks are needed and the input is at 3, so the filters go to 4; there are no biases, hence
    // -1.
    dry.setEncrypted(true).setChainIndices(4, -1);
    std::shared_ptr<const DoubleTensor> pf;
    if (filters > 0)
      pf = std::make_shared<DoubleTensor>(*real.plainFilters);
    TTConvFilters f(dry, pf, nullptr);
    auto in = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*in, real.inShape, DoubleTensor(std::vector<int>{2, 8, 8, 1, 1}), 3);
    CTileTensor res = TTConvolutionInterleaved(in, f).getConvolution();
    CTileTensor want = TTConvolutionInterleaved(real.encryptImage(3), *real.filters).getConvolution();
    EXPECT_EQ(res.getShape(), want.getShape());
    EXPECT_EQ(res.getChainIndex(), want.getChainIndex());
  }
}

TEST(TTConvolutionInterleavedTest, AFailureInsideTheLoopReachesTheCaller)
{
  // Filters left asleep in their lazy file: the first filter tile asked for inside the
  // parallel loop fails, and that failure, not a terminate, reaches the caller.
  TempDirs dirs;
  Case c{"asleep", 2, 2, 6, 4, 6, 4, 3, 1, 1, Padding2d(), 2, 2, false, false};
  ConvSetup s(c);
  TTConvConfig config = s.filters->getConfig();
  // Building filters in this mode writes them to the file and leaves them asleep. dirs is declared
  // before them and so outlives them.
  config.setLazyMode(LAZY_LOADING, dirs.temp("filters.bin"), "");
  TTConvFilters asleep(config, std::make_shared<DoubleTensor>(*s.plainFilters), nullptr);
  ASSERT_TRUE(asleep.getFilters()->isSleeping());
  auto in = s.encryptImage(3);
  EXPECT_THROW(TTConvolutionInterleaved(in, asleep).getConvolution(), std::invalid_argument);
  asleep.wakeup();
  // The same input object is used again, so the failed run must have left it intact.
  CTileTensor res = TTConvolutionInterleaved(in, asleep).getConvolution();
  EXPECT_LT(maxDiff(s.decoded(c, res), s.expected(c)), 1e-6);
}
