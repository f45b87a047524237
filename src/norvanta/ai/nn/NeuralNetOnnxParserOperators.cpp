/*
 * Maps the ONNX operator types that can be imported to the parser's member functions that read
 * them, as one table shared by all callers.
 */
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

namespace norvanta {

// The table is a function-local static: the first call builds it, later calls return a reference
// to the same map, and C++ makes that first construction thread-safe. Callers cannot change it
// through the const reference.
const std::map<std::string, NeuralNetOnnxParser::ParseOperation>&
NeuralNetOnnxParser::getParseOperations()
{
  // The operator types the importer reads; every other type is reported as unsupported
  // before anything is built.
  using P = NeuralNetOnnxParser;
  // Keys must equal the operator type in the file exactly, including case. Supporting a further
  // operator takes a parse method with the ParseOperation signature and an entry here. PolyApprox
  // is not among the standard ONNX operators.
  static const std::map<std::string, ParseOperation> operations = {
      {"Add", &P::parseAddOperator},
      {"AveragePool", &P::parseAveragePooling2DLayer},
      {"BatchNormalization", &P::parseBatchNormLayer},
      {"Cast", &P::parseCastOperator},
      {"Concat", &P::parseConcatLayer},
      {"Constant", &P::parseConstantOperator},
      {"Conv", &P::parseConv2DLayer},
      {"Div", &P::parseDivOperator},
      {"Expand", &P::parseExpandOperator},
      {"Flatten", &P::parseFlattenLayer},
      {"Gather", &P::parseGatherOperator},
      {"Gemm", &P::parseGemmOperator},
      {"Identity", &P::parseIdentityOperator},
      {"MatMul", &P::parseMatMulOperator},
      {"Mul", &P::parseMulOperator},
      {"Neg", &P::parseNegOperator},
      {"Pad", &P::parsePadOperator},
      {"PolyApprox", &P::parsePolyApproxOperator},
      {"Pow", &P::parsePowOperator},
      {"Reciprocal", &P::parseReciprocalOperator},
      {"ReduceMean", &P::parseReduceMeanOperator},
      {"ReduceSum", &P::parseReduceSumOperator},
      {"Reshape", &P::parseReshapeOperator},
      {"RotaryEmbedding", &P::parseRotaryEmbeddingOperator},
      {"Shape", &P::parseShapeOperator},
      {"Slice", &P::parseSliceOperator},
      {"Squeeze", &P::parseSqueezeOperator},
      {"Sub", &P::parseSubOperator},
      {"Transpose", &P::parseTransposeOperator},
      {"Unsqueeze", &P::parseUnsqueezeOperator},
  };
  return operations;
}

} // namespace norvanta
