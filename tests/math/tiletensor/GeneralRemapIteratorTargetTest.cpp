#include "norvanta/math/tiletensor/GeneralRemapIteratorTarget.h"
#include "norvanta/math/TensorIterator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace norvanta;

// The remapping target drives another tensor's iterator through a map of dimensions: a
// source dimension may spread over several target dimensions, never two onto one.
TEST(GeneralRemapIteratorTargetTest, MapsAPositionAcrossDimensionsAndRefusesABadMap)
{
  TensorIterator dst({2, 3}, true);
  GeneralRemapIteratorTarget remap(dst, {{0, 1}});
  remap.set(0, 4);
  EXPECT_EQ(dst.getIndices(), (std::vector<int>{1, 1}));
  EXPECT_NO_THROW(remap.validate({6}));
  try {
    remap.validate({5});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Trying to map a tensor with 5 elements to a tensor with 6 elements");
  }
  try {
    GeneralRemapIteratorTarget bad(dst, {{0}, {0}});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Map  contains a duplicate target dimension 0");
  }
}
