/*
 * Validates, saves, restores and compares the settings of a neural network. save and load share an
 * unversioned field order, so a field added or moved in one must be matched in the other, and in
 * operator== if it should count for equality. Optional settings are stored as a presence flag,
 * followed by the value only when there is one.
 */
#include "norvanta/ai/tc/NeuralNetConfig.h"

#include "norvanta/base/BinIoUtils.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace norvanta {

// Static, so one value serves all configurations; save, load and operator== leave it out.
Verbosity NeuralNetConfig::verbosity = VERBOSITY_NONE;

void NeuralNetConfig::setPolyActivationEvalType(EvalType value)
{
  // The range test relies on the enumerators between these two being contiguous.
  if (value < PATERSONSTOCKMAYER || value > NUMERICAL_STABILITY)
    throw std::invalid_argument("Invalid polynomial evaluation type " +
                                std::to_string(static_cast<int32_t>(value)) +
                                ": expected 0 to 3");
  polyActivationEvalType = value;
}

std::streamoff NeuralNetConfig::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, clearForPhysicalPadding);
  BinIoUtils::writeBool(out, normalizePolyActivation.has_value());
  if (normalizePolyActivation.has_value())
    BinIoUtils::writeBool(out, *normalizePolyActivation);
  BinIoUtils::writeBool(out, polyActivationEvalType.has_value());
  if (polyActivationEvalType.has_value())
    BinIoUtils::writeInt32(out, *polyActivationEvalType);
  BinIoUtils::writeBool(out, allowConvInternalStride);
  BinIoUtils::writeBool(out, extraLowMemory);
  BinIoUtils::writeBool(out, fitMode);
  BinIoUtils::checkStream(out, "Saving NeuralNetConfig");
  // The size is the difference of two stream positions, so it is meaningful only for a stream that
  // reports them.
  return out.tellp() - start;
}

std::streamoff NeuralNetConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Reading goes into a copy, so a read that throws partway leaves this configuration as it was.
  NeuralNetConfig res(*this);
  res.channelsLast = BinIoUtils::readBool(in);
  res.clearForPhysicalPadding = BinIoUtils::readBool(in);
  if (BinIoUtils::readBool(in))
    res.normalizePolyActivation = BinIoUtils::readBool(in);
  // The integer is range-checked before the cast, so a stored number outside the enumeration is
  // refused.
  if (BinIoUtils::readBool(in))
    res.polyActivationEvalType = static_cast<EvalType>(
        BinIoUtils::readInt32Checked(in, PATERSONSTOCKMAYER, NUMERICAL_STABILITY));
  res.allowConvInternalStride = BinIoUtils::readBool(in);
  res.extraLowMemory = BinIoUtils::readBool(in);
  res.fitMode = BinIoUtils::readBool(in);
  *this = res;
  return in.tellg() - start;
}

bool NeuralNetConfig::operator==(const NeuralNetConfig& other) const
{
  // An unset optional equals only another unset one: unset normalizePolyActivation differs from
  // one set to false.
  return channelsLast == other.channelsLast &&
         clearForPhysicalPadding == other.clearForPhysicalPadding &&
         normalizePolyActivation == other.normalizePolyActivation &&
         polyActivationEvalType == other.polyActivationEvalType &&
         allowConvInternalStride == other.allowConvInternalStride &&
         extraLowMemory == other.extraLowMemory && fitMode == other.fitMode;
}

} // namespace norvanta
