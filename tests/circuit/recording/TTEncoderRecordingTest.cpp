/*
 * Records plaintext and ciphertext tile tensors into circuits and checks the ids, nodes,
 * repository entries and labels that result. Each test builds its own CircuitContext, encodes
 * through TTEncoder or the tensors themselves, and then reads the context's circuit back through
 * node ids. The context hands out ids in call order, so the expected numbers depend on the
 * sequence of calls: an extra allocation before a check shifts those after it.
 */
#include "base/FlagSetting.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"
#include "norvanta/circuit/Circuit.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/circuit/recording/CircuitCiphertext.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/circuit/recording/CircuitPlaintext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using norvanta::testutil::assertionOf;
using norvanta::testutil::counting;
using norvanta::testutil::errorOf;
using norvanta::testutil::FlagSetting;

namespace {

std::unique_ptr<CircuitContext> recording(int slots, int depth = 6)
{
  auto he = std::make_unique<CircuitContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

std::string gate(const CircuitContext& he, uint64_t id)
{
  return he.getCircuit().getNodeById(id)->getGateListName();
}

// The cast to a reference throws std::bad_cast when the tile was not made in a recording context,
// so a wrong tile fails the test instead of giving an id.
uint64_t idOf(const PTile& p) { return dynamic_cast<const CircuitPlaintext&>(p.getPlaintext()).getId(); }

// A 4x4 tensor in tiles of 2x2 slots: four tiles.
TTShape fourTiles()
{
  // Two slots along each dimension; over 4x4 original sizes that gives 2 x 2 tiles, with flat
  // indices 0 ... 3.
  TTShape shape{2, 2};
  shape.setOriginalSizes({4, 4});
  return shape;
}

} // namespace

TEST(TTEncoderRecordingTest, RawValuesTakeAnIdOfTheRecordingContext)
{
  auto he = recording(4);
  auto mockup = testutil::mockup(4);
  PTileTensor a(*he), b(*he), plain(*mockup);
  a.setRawData(counting({4, 4}));
  b.setRawDataComplex(ComplexTensor({2, 2}));
  plain.setRawData(counting({4, 4}));
  EXPECT_EQ(a.getValsId(), 1);
  EXPECT_EQ(b.getValsId(), 2);
  // A context that records nothing leaves the id at -1, the value that encodeOneTile refuses
  // further down.
  EXPECT_EQ(plain.getValsId(), -1);
  // A refused call takes no id and changes nothing.
  EXPECT_THROW(a.setRawDataComplex(ComplexTensor({2, 2})), std::runtime_error);
  EXPECT_EQ(a.getValsId(), 1);
  // The check itself consumes id 3, which is why the lazy tensor below gets 4.
  EXPECT_EQ(he->allocateTensorId(), 3);

  // So does a tensor that the encoder leaves lazily encoded.
  PTileTensor lazy(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, fourTiles(), counting({4, 4}));
  EXPECT_EQ(lazy.getValsId(), 4);
}

TEST(TTEncoderRecordingTest, LazyTilesAreRecordedAsExtractionsOfOneTensor)
{
  FlagSetting flag("useCircuitMTileNodes", true);
  auto he = recording(4);
  PTileTensor lazy(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, fourTiles(), counting({4, 4}), 3);
  // Taking tile 2 before tile 0 shows that the extraction depends on the flat index asked for and
  // not on the order of the requests.
  for (int tile : {2, 0}) {
    std::unique_ptr<Tile> t = lazy.getTileByFlatIndexLazy(tile, {});
    const auto& p = dynamic_cast<const PTile&>(*t);
    EXPECT_EQ(gate(*he, idOf(p)), "ENCODE");
    // The tile's own node is the ENCODE; its first input is the extraction node that names the
    // tensor and the tile.
    const uint64_t extract = he->getCircuit().getNodeById(idOf(p))->getInputIds()[0];
    std::ostringstream line;
    he->getCircuit().getNodeById(extract)->writeGateListString(line);
    EXPECT_EQ(line.str(), "EXTRACT_MTILE (" + std::to_string(extract) +
                              ") [CI=3] Tensor ID: 1, Tile flat index: " + std::to_string(tile));
    EXPECT_EQ(p.getChainIndex(), 3);
  }
  // The tensor is kept once, and its tiles come out of it.
  EXPECT_EQ(he->getCircuit().getTensorRepository()->size(), 1u);
  std::vector<double> values;
  he->getCircuit().getTensorRepository()->extractTileValues(values, 1, 1);
  // Tile 1 covers rows 0 and 1 of columns 2 and 3, and its slots run down the columns: 3, 7, then
  // 4, 8.
  EXPECT_EQ(values, (std::vector<double>{3, 7, 4, 8}));
}

TEST(TTEncoderRecordingTest, RefusedRecordingsRecordNothing)
{
  FlagSetting flag("useCircuitMTileNodes", true);
  auto he = recording(4);
  TTEncoder enc(*he);
  const DoubleTensor vals = counting({4, 4});
  PTile p(*he);
  // The new tile already owns a node. Its id is the baseline for showing that the refused calls
  // below create none.
  const uint64_t before = idOf(p);
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { enc.encodeOneTile(p, fourTiles(), vals, 1, 0, {1, 0}, -1, nullptr); }),
            "TTEncoder::encodeOneTile - a tile encoded into a recorded circuit cannot be masked; "
            "a mask of 2 values was given");
  EXPECT_EQ(assertionOf([&] { enc.encodeOneTile(p, fourTiles(), vals, -1, 0, {}, -1, nullptr); }),
            "valsId != -1");
  // Tile index 4 is one past the last of the four tiles.
  EXPECT_THROW(enc.encodeOneTile(p, fourTiles(), vals, 1, 4, {}, -1, nullptr),
               std::invalid_argument);
  EXPECT_EQ(idOf(p), before);
  EXPECT_EQ(he->getCircuit().getTensorRepository()->size(), 0u);
  // Allocating a node id here consumes one. It directly follows the tile's id only if no refused
  // call took an id in between.
  EXPECT_EQ(he->allocateNodeId(), before + 1);

  // Without the flag the tile is encoded with its values, mask included.
  FlagSetting off("useCircuitMTileNodes", false);
  enc.encodeOneTile(p, fourTiles(), vals, 1, 0, {1, 0}, -1, nullptr);
  EXPECT_FALSE(dynamic_cast<const CircuitPlaintext&>(p.getPlaintext()).isEncodedWithMTile());
  // Unmasked, tile 0 is 1, 5, 2, 6. The mask of two values keeps slot 0 and clears slot 1, and the
  // slots beyond its length keep their values.
  EXPECT_EQ(Encoder(*he).decodeDouble(p), (std::vector<double>{1, 0, 2, 6}));
}

TEST(TTEncoderRecordingTest, LabellingAndImitatingTileTensors)
{
  auto he = recording(4);
  auto other = recording(4);
  CTileTensor x(*he), shaped(*he), foreign(*other);
  TTEncoder(*he).encodeEncrypt(shaped, fourTiles(), counting({4, 4}));
  // A fresh tensor of the shape, every element one: four input ciphertexts of ones.
  CircuitContext::imitate(x, shaped);
  EXPECT_EQ(x.getShape(), shaped.getShape());
  const circuit::Circuit& c = he->getCircuit();
  const auto& first = dynamic_cast<const CircuitCiphertext&>(x.getTileByFlatIndex(0).getCiphertext());
  // Inputs without a label are found by node id, so this lookup has to come before labelCtxt names
  // the tiles.
  EXPECT_EQ(c.getUnlabeledInputs().at(first.getId()).getSlotValues(),
            (std::vector<std::complex<double>>(4, 1.0)));

  he->labelCtxt(x, "t");
  EXPECT_EQ(c.getTensorMetadataShape("t"), x.getShape());
  for (int i = 0; i < 4; ++i) {
    const auto& tile = dynamic_cast<const CircuitCiphertext&>(x.getTileByFlatIndex(i).getCiphertext());
    // Labels count from 1 while flat indices count from 0: tile 0 is "t-tensor-1".
    EXPECT_EQ(c.getNodeIdByLabel("t-tensor-" + std::to_string(i + 1)), tile.getId()) << i;
  }
  // The foreign tensor is fully encrypted first, so that its context is what the labelling objects
  // to, not a lack of tiles.
  TTEncoder(*other).encodeEncrypt(foreign, fourTiles(), counting({4, 4}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->labelCtxt(foreign, "f"); }),
            "Can't label a CTile of a different context");
}
