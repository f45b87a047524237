#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

namespace norvanta {

const std::map<std::string, NeuralNetOnnxParser::ParseOperation>&
NeuralNetOnnxParser::getParseOperations()
{
  // The operator types the importer reads; every other type is reported as unsupported
  // before anything is built.
  static const std::map<std::string, ParseOperation> operations = {
      {"Add", &NeuralNetOnnxParser::parseAddOperator},
      {"Div", &NeuralNetOnnxParser::parseDivOperator},
      {"Identity", &NeuralNetOnnxParser::parseIdentityOperator},
      {"Mul", &NeuralNetOnnxParser::parseMulOperator},
      {"Neg", &NeuralNetOnnxParser::parseNegOperator},
      {"Pow", &NeuralNetOnnxParser::parsePowOperator},
      {"Reciprocal", &NeuralNetOnnxParser::parseReciprocalOperator},
      {"Sub", &NeuralNetOnnxParser::parseSubOperator},
  };
  return operations;
}

} // namespace norvanta
