#pragma once

// The catalogue of tensor-circuit node kinds. Every kind is one row here:
//   X(KIND, number, Class, "text")
// KIND is the enumerator of NodeType, the number its saved form (a circuit file stores it
// before each node, so a number never changes and a retired one is never reused: 26 and 27
// stay unused), Class the node class (its header is included by TcNodeFactory.cpp) and the
// text the kind's name in messages, traces and node names.
//
// The enum, the factory and the kind texts expand from this list; TcNodeFactory.cpp checks
// at compile time that every row's class declares its kind through TcNodeKind. Adding a
// kind is one row here and its class.
#define NORVANTA_TC_NODE_KINDS(X)                                                            \
  X(INPUT_NODE, 0, InputNode, "Input")                                                       \
  X(OUTPUT_NODE, 1, OutputNode, "Output")                                                    \
  X(ADD_BINARY_NODE, 2, AddBinaryNode, "Add_Binary")                                         \
  X(ADD_UNARY_NODE, 3, AddUnaryNode, "Add_Unary")                                            \
  X(SUB_BINARY_NODE, 4, SubBinaryNode, "Sub_Binary")                                         \
  X(SUB_UNARY_NODE, 5, SubUnaryNode, "Sub_Unary")                                            \
  X(MUL_BINARY_NODE, 6, MulBinaryNode, "Mul_Binary")                                         \
  X(MUL_UNARY_NODE, 7, MulUnaryNode, "Mul_Unary")                                            \
  X(MATMUL_BINARY_NODE, 8, MatMulBinaryNode, "Matrix_Multiplication_Binary")                 \
  X(MATMUL_UNARY_NODE, 9, MatMulUnaryNode, "Matrix_Multiplication_Unary")                    \
  X(CONCAT_NODE, 10, ConcatNode, "Concat")                                                   \
  X(RESHAPE_NODE, 11, ReshapeNode, "Reshape")                                                \
  X(ROTARY_ENCODING_NODE, 12, RotaryEncodingNode, "RotaryEncoding")                          \
  X(FLATTEN_NODE, 13, FlattenNode, "Flatten")                                                \
  X(TRANSPOSE_NODE, 14, TransposeNode, "Transpose")                                          \
  X(SQUEEZE_NODE, 15, SqueezeNode, "Squeeze")                                                \
  X(UNSQUEEZE_NODE, 16, UnsqueezeNode, "Unsqueeze")                                          \
  X(REDUCE_SUM_NODE, 17, ReduceSumNode, "Reduce_Sum")                                        \
  X(REDUCE_MEAN_NODE, 18, ReduceMeanNode, "Reduce_Mean")                                     \
  X(POLY_NODE, 19, PolyNode, "Polynomial")                                                   \
  X(POLY_APPROX_NODE, 20, PolyApproxNode, "PolyApprox")                                      \
  X(CONVOLUTION_NODE, 21, ConvolutionNode, "Convolution")                                    \
  X(AVERAGE_POOLING_NODE, 22, AveragePoolingNode, "Average_Pooling")                         \
  X(BATCH_NORM_NODE, 23, BatchNormNode, "Batch_Norm")                                        \
  X(FULLY_CONNECTED_NODE, 24, FcNode, "Fully_Connected")                                     \
  X(SLICE_NODE, 25, SliceNode, "Slice")                                                      \
  X(SCALE_NODE, 28, ScaleNode, "Scale_Node")                                                 \
  X(REPACK_NODE, 29, RepackNode, "Repack_Node")                                              \
  X(MOVE_DEVICE_NODE, 30, MoveDeviceNode, "MOVE_DEVICE_NODE")
