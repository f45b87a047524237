#include "norvanta/ai/tc/TcNode.h"

#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/ai/tc/nodes/ConcatNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/ElementwiseBinaryNodes.h"
#include "norvanta/ai/tc/nodes/ElementwiseUnaryNodes.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/FlattenNode.h"
#include "norvanta/ai/tc/nodes/InputNode.h"
#include "norvanta/ai/tc/nodes/MatMulBinaryNode.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/ai/tc/nodes/MoveDeviceNode.h"
#include "norvanta/ai/tc/nodes/OutputNode.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/ai/tc/nodes/ReduceNode.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"
#include "norvanta/ai/tc/nodes/RotaryEncodingNode.h"
#include "norvanta/ai/tc/nodes/ScaleNode.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "norvanta/ai/tc/nodes/SqueezeNode.h"
#include "norvanta/ai/tc/nodes/TransposeNode.h"
#include "norvanta/ai/tc/nodes/UnsqueezeNode.h"

#include <stdexcept>

namespace norvanta {

// The one place where a kind number becomes a class; the circuit's saved form relies on
// it. A kind not yet built here is refused like an unknown number.
std::shared_ptr<TcNode> TcNode::constructByType(NodeType type)
{
  switch (type) {
  case INPUT_NODE:
    return std::make_shared<InputNode>();
  case OUTPUT_NODE:
    return std::make_shared<OutputNode>();
  case FLATTEN_NODE:
    return std::make_shared<FlattenNode>();
  case TRANSPOSE_NODE:
    return std::make_shared<TransposeNode>();
  case SQUEEZE_NODE:
    return std::make_shared<SqueezeNode>();
  case UNSQUEEZE_NODE:
    return std::make_shared<UnsqueezeNode>();
  case POLY_NODE:
    return std::make_shared<PolyNode>();
  case SCALE_NODE:
    return std::make_shared<ScaleNode>();
  case FULLY_CONNECTED_NODE:
    return std::make_shared<FcNode>();
  case MOVE_DEVICE_NODE:
    return std::make_shared<MoveDeviceNode>();
  // Image layers.
  case CONVOLUTION_NODE:
    return std::make_shared<ConvolutionNode>();
  case AVERAGE_POOLING_NODE:
    return std::make_shared<AveragePoolingNode>();
  case BATCH_NORM_NODE:
    return std::make_shared<BatchNormNode>();
  // Two-operand and layout kinds.
  case ADD_BINARY_NODE:
    return std::make_shared<AddBinaryNode>();
  case SUB_BINARY_NODE:
    return std::make_shared<SubBinaryNode>();
  case MUL_BINARY_NODE:
    return std::make_shared<MulBinaryNode>();
  case ADD_UNARY_NODE:
    return std::make_shared<AddUnaryNode>();
  case SUB_UNARY_NODE:
    return std::make_shared<SubUnaryNode>();
  case MUL_UNARY_NODE:
    return std::make_shared<MulUnaryNode>();
  case RESHAPE_NODE:
    return std::make_shared<ReshapeNode>();
  case SLICE_NODE:
    return std::make_shared<SliceNode>();
  case CONCAT_NODE:
    return std::make_shared<ConcatNode>();
  case REDUCE_SUM_NODE:
    return std::make_shared<ReduceSumNode>();
  case REDUCE_MEAN_NODE:
    return std::make_shared<ReduceMeanNode>();
  case REPACK_NODE:
    return std::make_shared<RepackNode>();
  // Transformer kinds.
  case MATMUL_BINARY_NODE:
    return std::make_shared<MatMulBinaryNode>();
  case MATMUL_UNARY_NODE:
    return std::make_shared<MatMulUnaryNode>();
  case ROTARY_ENCODING_NODE:
    return std::make_shared<RotaryEncodingNode>();
  case POLY_APPROX_NODE:
    return std::make_shared<PolyApproxNode>();
  default:
    throw std::runtime_error("Unknown or unsupported node type " +
                             std::to_string(static_cast<int32_t>(type)));
  }
}

} // namespace norvanta
