/*
 * Checks the metadata that leads from packed tensors back to the tensors they came from, first as
 * a grid of items by batches and then for one packed tensor. Both tests start from the same valid
 * packing and break one part at a time, so the assertion text or exception type shows which check
 * fired.
 */
#include "norvanta/math/tiletensor/DataPacking.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

using namespace norvanta;
using norvanta::testutil::assertionOf;

namespace {

TensorPacking transposed()
{
  // A [2,3] tensor packed transposed, as [3,2].
  TensorPacking p;
  p.shape.addDim(TTDim(3, 4));
  p.shape.addDim(TTDim(2, 2));
  p.origShape = {2, 3};
  // The position is the packed slot and the value the original slot, both counted with the first
  // dimension running fastest: packed (1,0) is slot 1, which maps to original slot 2, that is
  // (0,1).
  p.packedToOrigTensorMapping = {0, 2, 4, 1, 3, 5};
  return p;
}

} // namespace

TEST(DataPackingTest, ItemsBatchesAndValidation)
{
  DataPacking d(2, 3);
  EXPECT_EQ(d.getNumItems(), 2u);
  EXPECT_EQ(d.getNumBatches(), 3u);
  EXPECT_EQ(d.getNumSlotsInOrigTensors(), (std::vector<int>{-1, -1}));
  EXPECT_EQ(assertionOf([&] { d.validate(); }), "numSlotsInOrigTensors.at(item) > 0");
  EXPECT_THROW(d.at(2, 0), std::out_of_range);
  EXPECT_THROW(d.at(0, 3), std::out_of_range);
  for (std::size_t b = 0; b < 3; ++b) {
    d.at(0, b) = transposed();
    d.at(1, b).origShape = {4};
  }
  d.setNumSlotsInOrigTensor(6, 0);
  d.setNumSlotsInOrigTensor(4, 1);
  EXPECT_NO_THROW(d.validate());
  // Item 1 now has 5 slots in batch 2 against the 4 recorded for it: one count per item must hold
  // across its batches.
  d.at(1, 2).origShape = {5};
  EXPECT_EQ(assertionOf([&] { d.validate(); }),
            "numSlotsInOrigTensor == numSlotsInOrigTensors.at(item)");
  d.at(1, 2).origShape = {4};
  d.at(0, 1).packedToOrigTensorMapping.pop_back();
  EXPECT_EQ(assertionOf([&] { d.validate(); }),
            "packedToOrigTensorMapping.size() == shape.getNumOriginalSlots()");
  EXPECT_THROW(d.setNumSlotsInOrigTensor(1, 2), std::out_of_range);

  DataPacking empty(2, 0);
  EXPECT_THROW(empty.getNumItems(), std::out_of_range);
  EXPECT_THROW(empty.validate(), std::out_of_range);
}

TEST(DataPackingTest, PackedToOriginalCoordinates)
{
  const TensorPacking p = transposed();
  using Coords = std::map<std::vector<int>, std::vector<int>>;
  EXPECT_EQ(p.getPackedToOrigCordsMapping(2),
            (Coords{{{0, 0}, {0, 0}}, {{1, 0}, {0, 1}}, {{2, 0}, {0, 2}},
                    {{0, 1}, {1, 0}}, {{1, 1}, {1, 1}}, {{2, 1}, {1, 2}}}));
  // Asking for more coordinates than the original has appends zeros; asking for fewer works only
  // while the dropped trailing dimension is 1.
  EXPECT_EQ(p.getPackedToOrigCordsMapping(3).at({2, 1}), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(assertionOf([&] { p.getPackedToOrigCordsMapping(1); }), "origActualShape.back() == 1");

  TensorPacking column = p;
  column.origShape = {6, 1};
  EXPECT_EQ(column.getPackedToOrigCordsMapping(1).at({1, 1}), (std::vector<int>{3}));

  TensorPacking bad = p;
  bad.packedToOrigTensorMapping = {0, 2, 4, 1, 3};
  EXPECT_THROW(bad.getPackedToOrigCordsMapping(2), std::out_of_range);
  // Six entries again, but the value 6 is past the last original slot, 5.
  bad.packedToOrigTensorMapping = {0, 2, 4, 1, 3, 6};
  EXPECT_THROW(bad.getPackedToOrigCordsMapping(2), std::out_of_range);

  TensorPacking plain;
  plain.shape.addDim(TTDim(3, 4));
  EXPECT_NO_THROW(plain.validate());
  plain.shape.setAllUnusedSlotsUnknown();
  EXPECT_EQ(assertionOf([&] { plain.validate(); }), "!shape.containsUnknownUnusedSlots()");
}
