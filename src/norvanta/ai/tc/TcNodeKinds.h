#pragma once

// The catalogue of tensor-circuit node kinds. Every kind is one row here:
//   X(KIND, number, Class, "text", values, scale, convModes)
// KIND is the enumerator of NodeType, the number its saved form (a circuit file stores it
// before each node, so a number never changes and a retired one is never reused: 26 and 27
// stay unused), Class the node class (its header is included by TcNodeFactory.cpp) and the
// text the kind's name in messages, traces and node names. The rules that passes ask of a
// kind are columns, so that a new kind cannot be added without deciding them:
// - values (KindValues): MOVES when the kind only moves, reshapes or passes on its inputs'
//   values, so that a bootstrap's range plan carries their range through it; else COMPUTES;
// - scale (ScaleRule): how the scales of a circuit scaled into a bootstrap's range pass
//   through it: FOLLOWS its inputs, OWN (the plan chooses its output scale, which its
//   weights absorb), OWN_IF_FREE (as OWN when its output scale does not depend on its
//   input's, else FOLLOWS), or FIXED, which leaves every circuit holding the kind unscaled
//   and its bootstraps' range unchecked;
// - convModes (ConvModes): the convolution modes whose circuits may hold it: ALL (the
//   internal-stride and the image-to-column modes), STRIDED (the internal-stride ones) or
//   NONE.
//
// The enum, the factory, the kind texts and the rules expand from this list;
// TcNodeFactory.cpp checks at compile time that every row's class declares its kind
// through TcNodeKind. Adding a kind is one row here and its class.
#define NORVANTA_TC_NODE_KINDS(X)                                                                \
  X(INPUT_NODE, 0, InputNode, "Input", COMPUTES, OWN, ALL)                                         \
  X(OUTPUT_NODE, 1, OutputNode, "Output", MOVES, FOLLOWS, NONE)                                    \
  X(ADD_BINARY_NODE, 2, AddBinaryNode, "Add_Binary", COMPUTES, FOLLOWS, STRIDED)                   \
  X(ADD_UNARY_NODE, 3, AddUnaryNode, "Add_Unary", COMPUTES, FIXED, NONE)                           \
  X(SUB_BINARY_NODE, 4, SubBinaryNode, "Sub_Binary", COMPUTES, FOLLOWS, STRIDED)                   \
  X(SUB_UNARY_NODE, 5, SubUnaryNode, "Sub_Unary", COMPUTES, FIXED, NONE)                           \
  X(MUL_BINARY_NODE, 6, MulBinaryNode, "Mul_Binary", COMPUTES, FOLLOWS, STRIDED)                   \
  X(MUL_UNARY_NODE, 7, MulUnaryNode, "Mul_Unary", COMPUTES, FIXED, NONE)                           \
  X(MATMUL_BINARY_NODE, 8, MatMulBinaryNode, "Matrix_Multiplication_Binary", COMPUTES, FIXED, NONE) \
  X(MATMUL_UNARY_NODE, 9, MatMulUnaryNode, "Matrix_Multiplication_Unary", COMPUTES, OWN, NONE)     \
  X(CONCAT_NODE, 10, ConcatNode, "Concat", MOVES, FIXED, STRIDED)                                  \
  X(RESHAPE_NODE, 11, ReshapeNode, "Reshape", MOVES, FOLLOWS, STRIDED)                             \
  X(ROTARY_ENCODING_NODE, 12, RotaryEncodingNode, "RotaryEncoding", COMPUTES, FIXED, NONE)         \
  X(FLATTEN_NODE, 13, FlattenNode, "Flatten", MOVES, FOLLOWS, ALL)                                 \
  X(TRANSPOSE_NODE, 14, TransposeNode, "Transpose", MOVES, FOLLOWS, NONE)                          \
  X(SQUEEZE_NODE, 15, SqueezeNode, "Squeeze", MOVES, FOLLOWS, NONE)                                \
  X(UNSQUEEZE_NODE, 16, UnsqueezeNode, "Unsqueeze", MOVES, FOLLOWS, NONE)                          \
  X(REDUCE_SUM_NODE, 17, ReduceSumNode, "Reduce_Sum", COMPUTES, FIXED, NONE)                       \
  X(REDUCE_MEAN_NODE, 18, ReduceMeanNode, "Reduce_Mean", COMPUTES, FIXED, NONE)                    \
  X(POLY_NODE, 19, PolyNode, "Polynomial", COMPUTES, OWN_IF_FREE, ALL)                             \
  X(POLY_APPROX_NODE, 20, PolyApproxNode, "PolyApprox", COMPUTES, FIXED, NONE)                     \
  X(CONVOLUTION_NODE, 21, ConvolutionNode, "Convolution", COMPUTES, OWN, ALL)                      \
  X(AVERAGE_POOLING_NODE, 22, AveragePoolingNode, "Average_Pooling", COMPUTES, FOLLOWS, STRIDED)   \
  X(BATCH_NORM_NODE, 23, BatchNormNode, "Batch_Norm", COMPUTES, FIXED, ALL)                        \
  X(FULLY_CONNECTED_NODE, 24, FcNode, "Fully_Connected", COMPUTES, OWN, ALL)                       \
  X(SLICE_NODE, 25, SliceNode, "Slice", MOVES, FIXED, NONE)                                        \
  X(SCALE_NODE, 28, ScaleNode, "Scale_Node", COMPUTES, FIXED, NONE)                                \
  X(REPACK_NODE, 29, RepackNode, "Repack_Node", MOVES, FOLLOWS, NONE)                              \
  X(MOVE_DEVICE_NODE, 30, MoveDeviceNode, "MOVE_DEVICE_NODE", MOVES, FOLLOWS, NONE)
