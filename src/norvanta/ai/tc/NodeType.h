#pragma once

#include <cstdint>

namespace norvanta {

/// The node kinds of a tensor circuit. The numbers are part of the circuit's saved
/// form: 26 and 27 stay unused.
enum NodeType : int32_t
{
  INPUT_NODE = 0,
  OUTPUT_NODE = 1,
  ADD_BINARY_NODE = 2,
  ADD_UNARY_NODE = 3,
  SUB_BINARY_NODE = 4,
  SUB_UNARY_NODE = 5,
  MUL_BINARY_NODE = 6,
  MUL_UNARY_NODE = 7,
  MATMUL_BINARY_NODE = 8,
  MATMUL_UNARY_NODE = 9,
  CONCAT_NODE = 10,
  RESHAPE_NODE = 11,
  ROTARY_ENCODING_NODE = 12,
  FLATTEN_NODE = 13,
  TRANSPOSE_NODE = 14,
  SQUEEZE_NODE = 15,
  UNSQUEEZE_NODE = 16,
  REDUCE_SUM_NODE = 17,
  REDUCE_MEAN_NODE = 18,
  POLY_NODE = 19,
  POLY_APPROX_NODE = 20,
  CONVOLUTION_NODE = 21,
  AVERAGE_POOLING_NODE = 22,
  BATCH_NORM_NODE = 23,
  FULLY_CONNECTED_NODE = 24,
  SLICE_NODE = 25,
  SCALE_NODE = 28,
  REPACK_NODE = 29,
  MOVE_DEVICE_NODE = 30,
};

/// How per-feature scale factors pass through a node.
enum PerFeatureScalesPropagation : int32_t
{
  /// Passed on to the node's consumers.
  FORWARD_PROPAGATION = 0,
  /// Passed back to the node's single producer.
  BACKWARD_PROPAGATION = 1,
  /// Applied in the node by an explicit multiplication.
  NO_PROPAGATION = 2,
};

} // namespace norvanta
