/*
 * Writes a threshold as its value followed by its ordinal and reads them back in that order,
 * changing the object only after both reads succeeded.
 */
#include "norvanta/ai/decision_tree/Threshold.h"

#include "norvanta/base/BinIoUtils.h"

namespace norvanta {

void Threshold::save(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, val);
  BinIoUtils::writeDimInt(out, ordinal);
}

void Threshold::load(std::istream& in)
{
  const double newVal = BinIoUtils::readDouble(in);
  ordinal = BinIoUtils::readDimInt(in);
  val = newVal;
}

} // namespace norvanta
