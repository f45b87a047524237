/*
 * Builds the names of the packing modes and tests which family a name belongs to. Builders and
 * tests both work from the same five constants, so a changed spelling reaches both, while names
 * already stored elsewhere keep the old one.
 */
#include "norvanta/ai/tc/NeuralNetModes.h"

namespace norvanta {

// Initialised at program start, so initialisers of globals in other source files must not rely on
// these strings being ready.
const std::string NeuralNetModes::regular = "regular";
const std::string NeuralNetModes::convImageToCol = "conv_image_to_col";
const std::string NeuralNetModes::convInterExtSizePlan = "conv_inter_ext_size_plan";
const std::string NeuralNetModes::convInternalStride = "conv_internal_stride";
const std::string NeuralNetModes::convInternalStrideFlattening = "conv_internal_stride_flattening";

namespace {

std::string buildName(const std::string& family, int numDims)
{
  // -1 means no dimension count; 3 with the family regular gives regular_3D.
  if (numDims == -1)
    return family;
  return family + "_" + std::to_string(numDims) + "D";
}

bool hasPrefix(const std::string& name, const std::string& family)
{
  // Nothing after the prefix is examined, so regular_3D and regularX both match regular.
  return name.size() >= family.size() && name.compare(0, family.size(), family) == 0;
}

} // namespace

std::string NeuralNetModes::getRegularName(int numDims) { return buildName(regular, numDims); }

std::string NeuralNetModes::getConvInterExtSizePlanName(int numDims)
{
  return buildName(convInterExtSizePlan, numDims);
}

std::string NeuralNetModes::getConvInternalStrideName(int numDims)
{
  return buildName(convInternalStride, numDims);
}

std::string NeuralNetModes::getConvInternalStrideFlatteningName(int numDims)
{
  return buildName(convInternalStrideFlattening, numDims);
}

bool NeuralNetModes::isRegular(const std::string& name) { return hasPrefix(name, regular); }

bool NeuralNetModes::isConvInterExtSizePlan(const std::string& name)
{
  return hasPrefix(name, convInterExtSizePlan);
}

bool NeuralNetModes::isConvInternalStride(const std::string& name)
{
  return hasPrefix(name, convInternalStride);
}

bool NeuralNetModes::isConvInternalStrideFlattening(const std::string& name)
{
  return hasPrefix(name, convInternalStrideFlattening);
}

} // namespace norvanta
