/*
 * Writes a tensor circuit's settings to a binary stream, reads them back and compares two sets of
 * settings. The stream carries no field names or tags, so save and load must handle the same
 * fields in the same order with the same widths. A field added to one has to be added at the same
 * place in the other, and to the comparison.
 */
#include "norvanta/ai/tc/TensorCircuitConfig.h"

#include "norvanta/base/BinIoUtils.h"

#include <istream>
#include <ostream>

namespace norvanta {

TensorCircuitConfig::~TensorCircuitConfig() = default;

std::streamoff TensorCircuitConfig::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, verbosity);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, reservedFlag1);
  BinIoUtils::writeBool(out, fixedBatchSize);
  BinIoUtils::writeBool(out, reservedFlag2);
  // An optional takes a presence item and then, only when present, its value. An empty one
  // therefore occupies one item, and load must read the presence item to know whether a value
  // follows.
  BinIoUtils::writeBool(out, reservedOptionalFlag.has_value());
  if (reservedOptionalFlag.has_value())
    BinIoUtils::writeBool(out, *reservedOptionalFlag);
  BinIoUtils::writeBool(out, reservedOptionalInt.has_value());
  if (reservedOptionalInt.has_value())
    BinIoUtils::writeInt32(out, *reservedOptionalInt);
  BinIoUtils::writeBool(out, reservedFlag3);
  BinIoUtils::writeString(out, mode);
  BinIoUtils::writeBool(out, encryptedParameters);
  BinIoUtils::writeBool(out, reservedFlag4);
  BinIoUtils::writeBool(out, plainPolyActivationCoeffsInEncryptedNn);
  BinIoUtils::writeBool(out, plainBatchNormInEncryptedNn);
  BinIoUtils::writeInt32(out, reservedInt);
  // A failed stream stays failed, so one check after the last write covers the writes before it.
  BinIoUtils::checkStream(out, "Saving TensorCircuitConfig");
  return out.tellp() - start;
}

std::streamoff TensorCircuitConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Reading goes into a fresh object that is assigned only after the last field. An exception on
  // the way leaves this configuration as it was, and an optional marked absent ends up empty
  // whatever it held before.
  TensorCircuitConfig res;
  res.verbosity = BinIoUtils::readInt32(in);
  res.channelsLast = BinIoUtils::readBool(in);
  res.reservedFlag1 = BinIoUtils::readBool(in);
  res.fixedBatchSize = BinIoUtils::readBool(in);
  res.reservedFlag2 = BinIoUtils::readBool(in);
  if (BinIoUtils::readBool(in))
    res.reservedOptionalFlag = BinIoUtils::readBool(in);
  if (BinIoUtils::readBool(in))
    res.reservedOptionalInt = BinIoUtils::readInt32(in);
  res.reservedFlag3 = BinIoUtils::readBool(in);
  // The stored length field is the length plus one.
  res.mode = BinIoUtils::readString(in, maxModeLength + 1);
  res.encryptedParameters = BinIoUtils::readBool(in);
  res.reservedFlag4 = BinIoUtils::readBool(in);
  res.plainPolyActivationCoeffsInEncryptedNn = BinIoUtils::readBool(in);
  res.plainBatchNormInEncryptedNn = BinIoUtils::readBool(in);
  res.reservedInt = BinIoUtils::readInt32(in);
  *this = res;
  return in.tellg() - start;
}

bool TensorCircuitConfig::operator==(const TensorCircuitConfig& o) const
{
  // Every field counts, verbosity and the reserved ones included. An empty optional differs from
  // one that holds false or 0.
  return verbosity == o.verbosity && channelsLast == o.channelsLast &&
         reservedFlag1 == o.reservedFlag1 && fixedBatchSize == o.fixedBatchSize &&
         reservedFlag2 == o.reservedFlag2 && reservedOptionalFlag == o.reservedOptionalFlag &&
         reservedOptionalInt == o.reservedOptionalInt &&
         plainPolyActivationCoeffsInEncryptedNn == o.plainPolyActivationCoeffsInEncryptedNn &&
         plainBatchNormInEncryptedNn == o.plainBatchNormInEncryptedNn &&
         reservedFlag3 == o.reservedFlag3 && mode == o.mode &&
         encryptedParameters == o.encryptedParameters && reservedFlag4 == o.reservedFlag4 &&
         reservedInt == o.reservedInt;
}

} // namespace norvanta
