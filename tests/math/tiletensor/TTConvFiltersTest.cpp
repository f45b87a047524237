/*
 * Checks how convolution filters and biases are packed into tile tensors, masked, cached, saved
 * and reloaded. convConfig builds a small layout and counting() fills the plain tensors with
 * consecutive numbers, so a decoded slot can be traced back to its source element. Chain indices
 * track multiplication depth: a filter tile multiplied by a mask sits one below the stored one.
 * Ownership runs through the tile tests: getMaskedFilterTile reports through a flag whether the
 * caller must free the tile it returns, and only such tiles are wrapped or deleted here.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTConvFilters.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTInterleavedTileMask.h"

#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/SaveableHeader.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// [channels/1, rows~/4, cols~/4, *filters/tf]: 16 x tf slots.
TTConvConfig convConfig(const HeContext& he, int channels, int filters, bool biases, int window,
                        int tf, int rows = 8, int cols = 4)
{
  // The last dimension repeats one value tf times, so each filter slot of a tile meets its own
  // copy of the image. With tf = 2 a tile has 1 * 4 * 4 * 2 = 32 slots, which has to agree with
  // the slot count given to mockup.
  TTShape in = shapeOf({TTDim(channels, 1), interleavedDim(rows, 4), interleavedDim(cols, 4),
                        TTDim(1, tf, tf)});
  TTConvConfig c(he, in, filters, biases);
  c.imageDims[0].filterSize = window;
  c.imageDims[1].filterSize = window;
  c.setDefaultDims(true);
  return c;
}

std::shared_ptr<const DoubleTensor> tensor(const std::vector<int>& sizes)
{
  return std::make_shared<DoubleTensor>(counting(sizes));
}

} // namespace

TEST(TTConvFiltersTest, BuildsFiltersAndBiasesOfTheConfiguredKind)
{
  auto he = mockup(32, 8);
  TTConvConfig c = convConfig(*he, 2, 2, true, 3, 2);
  // A filter at 5 drops to 4 under a mask and the product with an input at 4 lands at 3, which is
  // where the biases have to be added.
  c.setChainIndices(5, 3);
  TTConvFilters enc(c, tensor({3, 3, 2, 2}), tensor({2}));
  ASSERT_TRUE(enc.getFilters());
  EXPECT_NE(std::dynamic_pointer_cast<CTileTensor>(enc.getFilters()), nullptr);
  EXPECT_EQ(enc.getFilters()->getChainIndex(), 5);
  EXPECT_EQ(enc.getBiases()->getChainIndex(), 3);
  EXPECT_TRUE(enc.requiresMultiplication(c.inputShape));

  // The filters hold the plain values at their window, channel and filter coordinates.
  c.setEncrypted(false);
  TTConvFilters plain(c, tensor({3, 3, 2, 2}), tensor({2}));
  auto pf = std::dynamic_pointer_cast<PTileTensor>(plain.getFilters());
  ASSERT_NE(pf, nullptr);
  const DoubleTensor f = TTEncoder(*he).decodeDouble(*pf);
  const DoubleTensor src = counting({3, 3, 2, 2});
  // The window's rows and columns lead, then the channels; the two image dimensions have size 1
  // and the filters come last, which is why the loop reads f.at(i, j, ch, 0, 0, k).
  ASSERT_EQ(f.getShape(), (std::vector<int>{3, 3, 2, 1, 1, 2}));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < 2; ++k)
          EXPECT_EQ(f.at(i, j, ch, 0, 0, k), src.at(i, j, ch, k));
  const DoubleTensor b = TTEncoder(*he).decodeDouble(*std::dynamic_pointer_cast<PTileTensor>(plain.getBiases()));
  EXPECT_EQ(b.getShape(), (std::vector<int>{1, 1, 1, 2}));
  // The counting values start at 1, so the second of the two biases is 2.
  EXPECT_EQ(b.at(0, 0, 0, 1), 2);

  // Internal strides split the bias shape, not the filter shape.
  TTConvConfig s = convConfig(*he, 2, 2, true, 3, 2, 4, 4);
  s.setInternalStrides(2, 2).setEncrypted(false);
  TTConvFilters split(s, tensor({3, 3, 2, 2}), tensor({2}));
  // Internal strides add two dimensions to the stored biases only, so the comparison is made
  // against the configured bias shape plus 2.
  EXPECT_EQ(split.getBiases()->getShape().getNumDims(), split.getConfig().biasShape->getNumDims() + 2);
  EXPECT_EQ(split.getFilters()->getShape(), *split.getConfig().filterShape);
}

TEST(TTConvFiltersTest, TensorsMustMatchTheConfiguration)
{
  auto he = mockup(32, 8);
  // Sixteen filters give the configuration a filter shape, so a null filter tensor makes the two
  // sides of the quoted condition differ.
  const std::string msg = errorOf([&] { TTConvFilters(convConfig(*he, 2, 16, false, 3, 16), nullptr, nullptr); });
  EXPECT_NE(msg.find("(plainFilters != nullptr) == config.filterShape.has_value()"), std::string::npos);
  // Zero filters means pooling: there is no filter shape, and null tensors are then the matching
  // arguments.
  TTConvConfig pooling = convConfig(*he, 2, 0, false, 3, 2);
  pooling.setSumOverChannels(false).setPadding(Padding2d(1, 1, 1, 1));
  TTConvFilters p(pooling, nullptr, nullptr);
  EXPECT_EQ(p.getFilters(), nullptr);
  EXPECT_EQ(p.getBiases(), nullptr);
  // With no filters to multiply by, only masks can make pooling cost a multiplication, and this
  // padding makes them necessary.
  EXPECT_EQ(p.requiresMultiplication(pooling.inputShape), p.getConfig().needMasks(pooling.inputShape));
  EXPECT_TRUE(p.requiresMultiplication(pooling.inputShape));
  // A plain tensor of the wrong order is refused by the layout.
  EXPECT_ANY_THROW(TTConvFilters(convConfig(*he, 2, 2, false, 3, 2), tensor({3, 3, 2}), nullptr));

  std::ostringstream os;
  p.debugPrint("f", VERBOSITY_REGULAR, os);
  EXPECT_EQ(os.str(), "f:No filters\nNo Biases\n");
  std::ostringstream none;
  p.debugPrint("f", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(TTConvFiltersTest, MaskedFilterTiles)
{
  auto he = mockup(32, 8);
  TTConvConfig c = convConfig(*he, 2, 2, false, 3, 2);
  c.setChainIndices(5, -1).setEncrypted(false);
  TTConvFilters f(c, tensor({3, 3, 2, 2}), nullptr);
  // The output sizes come from the configuration held by the filters object, and the mask has to
  // be initialised with them before it can generate anything.
  const TTShape out = f.getConfig().computeOutputDimensions(f.getConfig().inputShape);
  TTInterleavedTileMask mask(f.getConfig());
  mask.init(out);
  // Both flags start as true, so the false values checked below must have been written by the
  // call.
  bool allZero = true, owned = true;
  // With masking off the stored tile itself is handed out. It still belongs to the filters, so t
  // must not be deleted at this point.
  Tile* t = f.getMaskedFilterTile(allZero, owned, 4, 3, mask, 0, 0, false, 0);
  EXPECT_EQ(t, &f.getFilters()->getTileByFlatIndex(3));
  EXPECT_FALSE(owned);
  EXPECT_FALSE(allZero);

  // Rows of 8 over two tiles, a window of 3: output rows 6 in 8 slots, so masks cut.
  std::vector<int> m;
  // m is the reference for the masked filter tile and again for the pooling mask further down.
  ASSERT_TRUE(mask.genMask(m, 0, 0, 0));
  // Masking builds a new tile, so the stored filter keeps its values and its chain index of 5 for
  // the next use. The product lands at 4, the input chain index passed in.
  t = f.getMaskedFilterTile(allZero, owned, 4, 3, mask, 0, 0, true, 0);
  std::unique_ptr<Tile> guard(t);
  EXPECT_TRUE(owned);
  EXPECT_EQ(t->getChainIndex(), 4);
  Encoder enc(*he);
  const std::vector<double> masked = enc.decodeDouble(dynamic_cast<PTile&>(*t));
  const std::vector<double> orig =
      enc.decodeDouble(dynamic_cast<const PTile&>(f.getFilters()->getTileByFlatIndex(3)));
  for (size_t s = 0; s < masked.size(); ++s)
    EXPECT_NEAR(masked[s], orig[s] * m[s], 1e-9) << s;

  // Offsets that leave no valid slot skip the contribution.
  t = f.getMaskedFilterTile(allZero, owned, 4, 3, mask, 0, -9, true, 0);
  // Null together with allZero marks a term that adds nothing to the output; there is no tile to
  // free.
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(allZero);

  // A mask that keeps every slot still moves the tile one chain index down.
  TTConvConfig full = convConfig(*he, 2, 2, false, 1, 2, 4, 4);
  // A 4 x 4 image under a 1 x 1 window gives a 4 x 4 output that fills its tile, so every mask
  // entry is 1. Skipping the multiplication would leave this tile at 5, out of step with an input
  // at 4.
  full.setChainIndices(5, -1).setEncrypted(false);
  TTConvFilters g(full, tensor({1, 1, 2, 2}), nullptr);
  TTInterleavedTileMask m2(g.getConfig());
  m2.init(g.getConfig().computeOutputDimensions(g.getConfig().inputShape));
  t = g.getMaskedFilterTile(allZero, owned, 4, 0, m2, 0, 0, true, 0);
  std::unique_ptr<Tile> guard2(t);
  EXPECT_TRUE(owned);
  EXPECT_EQ(t->getChainIndex(), 4);

  // Pooling: the mask itself, encoded at the input's chain index; nothing without masks.
  TTConvConfig pool = convConfig(*he, 2, 0, false, 3, 2);
  pool.setSumOverChannels(false);
  TTConvFilters p(pool, nullptr, nullptr);
  // Pooling has no filter tile, hence the flat index -1; without masks there is nothing to
  // multiply by and the result is null.
  EXPECT_EQ(p.getMaskedFilterTile(allZero, owned, 4, -1, mask, 0, 0, false, 0), nullptr);
  t = p.getMaskedFilterTile(allZero, owned, 4, -1, mask, 0, 0, true, 0);
  std::unique_ptr<Tile> guard3(t);
  EXPECT_TRUE(owned);
  EXPECT_EQ(t->getChainIndex(), 4);
  // m was generated from the first configuration and still applies, since both share the image
  // size, the window and the tile sizes.
  const std::vector<double> mv = enc.decodeDouble(dynamic_cast<PTile&>(*t));
  for (size_t s = 0; s < mv.size(); ++s)
    EXPECT_NEAR(mv[s], m[s], 1e-9);
}

TEST(TTConvFiltersTest, TilesEncodedOnTheFlyAreCachedBelowTheCacheSize)
{
  auto he = mockup(16, 8);
  // An 11 x 11 window over 9 channels in tiles of one: 1089 filter tiles.
  TTConvConfig c = convConfig(*he, 9, 1, false, 11, 1, 12, 12);
  c.setEncrypted(false).setLazyMode(LAZY_ENCODING, "", "").setEncodeOnTheFly(true);
  TTConvFilters f(c, tensor({11, 11, 9, 1}), nullptr);
  // Each tile carries one filter element, 11 * 11 * 9 = 1089 in all, which leaves indices on both
  // sides of the cache limit.
  ASSERT_EQ(f.getFilters()->getNumUsedTiles(), 1089);
  // The mask is never initialised, which works only because each call below passes false for
  // masking.
  TTInterleavedTileMask mask(f.getConfig());
  bool allZero = false, owned = false;
  f.initCache();
  Tile* a = f.getMaskedFilterTile(allZero, owned, -1, 5, mask, 0, 0, false, 0);
  EXPECT_FALSE(owned);
  // A second request for tile 5 returns the same pointer instead of a new tile. The cache owns it,
  // so a and b are not deleted here and must not be used after clearCache.
  Tile* b = f.getMaskedFilterTile(allZero, owned, -1, 5, mask, 0, 0, false, 0);
  EXPECT_FALSE(owned);
  EXPECT_EQ(a, b);
  // Index 1000 lies beyond what the cache covers, so the caller receives a tile of its own and has
  // to free it. It holds element 1000 counted from 0, and the values start at 1, which gives 1001.
  Tile* fresh = f.getMaskedFilterTile(allZero, owned, -1, 1000, mask, 0, 0, false, 0);
  EXPECT_TRUE(owned);
  const std::vector<double> v = Encoder(*he).decodeDouble(dynamic_cast<PTile&>(*fresh));
  EXPECT_NEAR(v[0], 1001, 1e-9);
  delete fresh;
  f.clearCache();
  // Outside the cache window every tile is the caller's.
  Tile* late = f.getMaskedFilterTile(allZero, owned, -1, 5, mask, 0, 0, false, 0);
  EXPECT_TRUE(owned);
  delete late;
  // Left in the cache on purpose: the destructor frees it.
  f.initCache();
  f.getMaskedFilterTile(allZero, owned, -1, 7, mask, 0, 0, false, 0);
}

TEST(TTConvFiltersTest, MaskMultiplicationChecksSizes)
{
  auto he = mockup(8192, 4);
  // multiplyFilterWithMask works on the tile passed in, so an object without configured filters is
  // enough.
  TTConvFilters f(*he);
  PTile p(*he);
  Encoder(*he).encode(p, std::vector<double>(8192, 1.0), 3);
  EXPECT_EQ(errorOf([&] { f.multiplyFilterWithMask(p, std::vector<int>(4096, 1)); }),
            "InterleavedConvolution: sizes of mask (4096) and filter tile (8192) are different");
  // The sizes are compared before the tile is changed, so a refused mask costs no chain index.
  EXPECT_EQ(p.getChainIndex(), 3);
  std::vector<int> half(8192, 0);
  // Only slot 1 survives the mask: slot 0 falls from 1 to 0, and the multiplication takes the tile
  // from 3 to 2.
  half[1] = 1;
  f.multiplyFilterWithMask(p, half);
  EXPECT_EQ(p.getChainIndex(), 2);
  const std::vector<double> v = Encoder(*he).decodeDouble(p);
  EXPECT_NEAR(v[0], 0, 1e-9);
  EXPECT_NEAR(v[1], 1, 1e-9);
  // An empty mask has no nonzero entry and therefore counts as all zeroes.
  EXPECT_TRUE(TTConvFilters::allZeroes({}));
  EXPECT_FALSE(TTConvFilters::allZeroes({0, 1}));
}

TEST(TTConvFiltersTest, SaveAndLoad)
{
  auto he = mockup(32, 8);
  TTConvConfig c = convConfig(*he, 2, 2, true, 3, 2);
  c.setChainIndices(5, 3).setEncrypted(false);
  TTConvFilters f(c, tensor({3, 3, 2, 2}), tensor({2}));
  std::stringstream ss;
  f.save(ss);
  auto loaded = Saveable::loadAndVerifyClass<TTConvFilters>(*he, ss, "TTConvFilters");
  EXPECT_TRUE(loaded->getConfig() == f.getConfig());
  auto lf = std::dynamic_pointer_cast<PTileTensor>(loaded->getFilters());
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(lf->getChainIndex(), 5);
  EXPECT_LT(maxDiff(TTEncoder(*he).decodeDouble(*lf),
                    TTEncoder(*he).decodeDouble(*std::dynamic_pointer_cast<PTileTensor>(f.getFilters()))),
            1e-9);
  EXPECT_NE(std::dynamic_pointer_cast<PTileTensor>(loaded->getBiases()), nullptr);

  // A body holding another object where a tile tensor belongs is refused, the target kept.
  std::stringstream bad;
  // The body is written by hand in the order the loader reads it: the configuration, a flag that
  // filters follow, the filters, a flag for the biases. A single PTile stands where the filter
  // tensor belongs.
  f.getConfig().save(bad);
  BinIoUtils::writeBool(bad, true);
  PTile tile(*he);
  Encoder(*he).encode(tile, 1.0);
  tile.save(bad);
  BinIoUtils::writeBool(bad, false);
  TTConvFilters target(*he);
  EXPECT_EQ(errorOf([&] {
              target.loadAfterLoadingHeader(bad, SaveableHeader("TTConvFilters", he->getContextId()));
            }),
            "Expected input to contain an object of type TileTensor. Instead found PTile");
  EXPECT_EQ(target.getFilters(), nullptr);
  // -1 is the count of an object that was never configured, so the configuration already read from
  // the stream was not kept either.
  EXPECT_EQ(target.getConfig().numFilters, -1);
}

TEST(TTConvFiltersTest, LazyFilesOfALoadedConfigurationAreNeverWritten)
{
  TempDirs dirs;
  auto he = mockup(32, 8);
  TTConvConfig c = convConfig(*he, 2, 2, false, 3, 2);
  c.setEncrypted(false).setLazyMode(LAZY_LOADING, dirs.outside("f.bin"), "");
  std::stringstream ss;
  c.save(ss);
  TTConvConfig loaded(*he);
  // From here on the path comes from a stream and not from a setter call, and that difference
  // alone makes the constructor refuse it; c, with the same path, is accepted below.
  loaded.load(ss);
  EXPECT_THROW(TTConvFilters(loaded, tensor({3, 3, 2, 2}), nullptr), std::runtime_error);
  struct stat st;
  // A nonzero result from stat means that the file is absent, so the refusal came before anything
  // was written.
  EXPECT_NE(::stat(dirs.outside("f.bin").c_str(), &st), 0);

  // Set by the caller the same file is the caller's own: written, and read back.
  TTConvFilters own(c, tensor({3, 3, 2, 2}), nullptr);
  EXPECT_EQ(::stat(dirs.outside("f.bin").c_str(), &st), 0);
  // Construction leaves the tiles in the file only; wakeup reads them into memory and sleep drops
  // them again.
  own.wakeup();
  EXPECT_TRUE(own.getFilters()->isPackedTensor());
  own.sleep();
  EXPECT_FALSE(own.getFilters()->isPackedTensor());

  // Saved, the sleeping filters keep their path; loaded, a path outside the temporary
  // and cache directories is not read.
  std::stringstream saved;
  own.save(saved);
  auto back = Saveable::loadAndVerifyClass<TTConvFilters>(*he, saved, "TTConvFilters");
  EXPECT_THROW(back->wakeup(), std::runtime_error);
}
