/*
 * Checks how convolution and average pooling settle the window settings they share: padding,
 * strides and the output size that follows. The tests put one node behind an image input, fill it
 * through its setters and then call stepValidateAndInitPlainInfo, which either derives the padding
 * and output shape or throws. The save test skips that call and compares record bytes and fields
 * instead. Refusals are checked by their message and, for malformed windows, by comparing the node
 * with its earlier state.
 */
#include "ai/tc/nodes/ImageNodeTestUtils.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(Sliding2DNodeTest, PaddingIsSettledAndTheOutputSizeDerived)
{
  struct Case
  {
    const char* what;
    int h, w, kr, kc, sr, sc, type;
    Padding2d preset, expected;
    int outH, outW;
  };
  // Types 1, 0 and 2 stand for same, none and explicit. In the first row the height gives ceil(5 /
  // 2) = 3 outputs, which need (3 - 1) * 2 + 3 - 5 = 2 units of padding, one on each side. In the
  // second, a window of 4 over width 4 needs 3 units, split 1 before and 2 after. In the last, the
  // height is 5 + 2 - 3 + 1 = 5 and the width 5 + 1 - 3 + 1 = 4.
  const Case cases[] = {
      {"same, 5 by 3 stride 2 and 4 by 3 stride 1", 5, 4, 3, 3, 2, 1, 1, {}, {1, 1, 1, 1}, 3, 4},
      {"same, an odd total puts the extra unit after", 4, 4, 1, 4, 1, 1, 1, {}, {1, 2, 0, 0}, 4, 4},
      {"no padding overwrites the stored pads", 5, 5, 3, 3, 1, 1, 0, {1, 1, 1, 1}, {}, 3, 3},
      {"explicit pads are kept", 5, 5, 3, 3, 1, 1, 2, {1, 0, 2, 0}, {1, 0, 2, 0}, 5, 4},
  };
  for (const Case& c : cases)
    for (bool cl : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (cl ? ", channels last" : ", channels first"));
      // The same image is described in both layouts, so the expected padding and output size must
      // not depend on where the channel dimension stands.
      ImageNodeNet n(CONVOLUTION_NODE,
                     cl ? std::vector<int>{-1, c.h, c.w, 2} : std::vector<int>{-1, 2, c.h, c.w},
                     cl);
      ConvolutionNode& conv = n.as<ConvolutionNode>();
      conv.setWindow(c.kr, c.kc);
      conv.setStrides(c.sr, c.sc);
      conv.setPaddingType(c.type);
      conv.setPadding(c.preset);
      conv.setNumFilters(3);
      conv.stepValidateAndInitPlainInfo();
      EXPECT_EQ(conv.getPadding(), c.expected);
      const PlainShape& out = conv.getOutputShape();
      EXPECT_EQ(out.getHeight(cl), c.outH);
      EXPECT_EQ(out.getWidth(cl), c.outW);
      // The batch size is unknown at this stage and must pass through as -1.
      EXPECT_EQ(out.getDimSize(0), -1);
    }
}

TEST(Sliding2DNodeTest, SavedFieldsComeBackAndACutRecordChangesNothing)
{
  ImageNodeNet n(AVERAGE_POOLING_NODE, {-1, 2, 5, 5});
  AveragePoolingNode& pool = n.as<AveragePoolingNode>();
  pool.setWindow(3, 2);
  pool.setStrides(2, 1);
  pool.setPadding(Padding2d(1, 0, 2, 0));
  std::stringstream s;
  const std::streamoff size = pool.save(s);
  // The returned size must match the bytes written, because load is held to the same count below.
  EXPECT_EQ(size, (std::streamoff)s.str().size());
  // The padding is saved right, left, up, down, just before the pooling's own fields.
  const std::string tail = s.str().substr(s.str().size() - 16 - 33, 16);
  EXPECT_EQ(tail, bytes({0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));

  auto loaded = TcNode::constructByType(AVERAGE_POOLING_NODE);
  EXPECT_EQ(loaded->load(s), size);
  const auto& l = static_cast<const AveragePoolingNode&>(*loaded);
  EXPECT_EQ(l.getFilterRows(), 3);
  EXPECT_EQ(l.getFilterCols(), 2);
  EXPECT_EQ(l.getStrideRows(), 2);
  // The type was not set above, so this is the value a pooling node starts with, carried through
  // the record.
  EXPECT_EQ(l.getPaddingType(), 2);
  EXPECT_EQ(l.getPadding(), Padding2d(1, 0, 2, 0));

  AveragePoolingNode untouched;
  // Dropping 20 bytes cuts into the pooling's own 33, after the padding has been read in full. The
  // load can leave the node unchanged only if it holds back the shared fields until the whole
  // record has been read.
  std::istringstream cut(s.str().substr(0, s.str().size() - 20));
  EXPECT_THROW(untouched.load(cut), std::runtime_error);
  EXPECT_EQ(untouched.getFilterRows(), 0);
  EXPECT_EQ(untouched.getPadding(), Padding2d());
}

// Padding2d refuses a negative amount where it is given; its public fields do not, and a
// node checks what it holds.
static Padding2d negativeLeft()
{
  Padding2d p;
  p.left = -1;
  return p;
}

TEST(Sliding2DNodeTest, MalformedWindowsAreRefusedWithoutChangingTheNode)
{
  struct Case
  {
    const char* what;
    int kr, kc, sr, sc;
    Padding2d padding;
    const char* message;
  };
  // Each row breaks one rule. In the third, a window of 7 rows over 5 unpadded rows gives 5 - 7 +
  // 1 = -1, while the columns give 5 - 3 + 1 = 3, hence -1x3.
  const Case cases[] = {
      {"stride 0", 3, 3, 0, 1, {1, 1, 1, 1}, "strides 0,1 must be at least 1"},
      {"window 0", 3, 0, 1, 1, {1, 1, 1, 1}, "window size 3x0 must be at least 1x1"},
      {"window above the padded input", 7, 3, 1, 1, {}, "output size -1x3 must be at least 1x1"},
      {"negative padding", 3, 3, 1, 1, negativeLeft(), "Illegal padding"},
  };
  for (NodeType type : {CONVOLUTION_NODE, AVERAGE_POOLING_NODE})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ImageNodeNet n(type, {-1, 2, 5, 5});
      Sliding2DNode& node = n.as<Sliding2DNode>();
      node.setWindow(c.kr, c.kc);
      node.setStrides(c.sr, c.sc);
      node.setPadding(c.padding);
      const PlainShape before = node.getOutputShape();
      const std::string msg =
          errorOf<std::invalid_argument>([&] { node.stepValidateAndInitPlainInfo(); });
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
      // The padding error carries no node prefix, so the prefix is required only of the other
      // three messages.
      if (std::string(c.message) != "Illegal padding") {
        EXPECT_TRUE(startsWith(msg, "In node [1] ")) << msg;
      }
      EXPECT_EQ(node.getOutputShape(), before);
      // Holds for the negative padding as well: the refusal leaves the bad value in place and does
      // not reset it.
      EXPECT_EQ(node.getPadding(), c.padding);
    }
}

TEST(Sliding2DNodeTest, BothWindowKindsRefuseAnInputThatIsNot4D)
{
  for (NodeType type : {CONVOLUTION_NODE, AVERAGE_POOLING_NODE}) {
    ImageNodeNet n(type, {-1, 75});
    // A 1x1 window with stride 1 is valid, which leaves the number of input dimensions as the
    // reason for the refusal.
    n.as<Sliding2DNode>().setWindow(1, 1);
    n.as<Sliding2DNode>().setStrides(1, 1);
    const std::string msg =
        errorOf<std::runtime_error>([&] { n.node->stepValidateAndInitPlainInfo(); });
    EXPECT_TRUE(startsWith(msg, "Convolution or average pooling layers must have a 4D input, "
                                "received the following input: "))
        << msg;
  }
}
