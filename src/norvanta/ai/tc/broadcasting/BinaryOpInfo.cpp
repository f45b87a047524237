/*
 * Saves and loads the description of how two operands meet, and gives access to its summed
 * dimension. The saved form has no field tags, so save and load must go through the fields in the
 * same order, which differs from their declaration order.
 */
#include "norvanta/ai/tc/broadcasting/BinaryOpInfo.h"

#include "norvanta/base/BinIoUtils.h"

#include <stdexcept>

namespace norvanta {

BinaryOpInfo::~BinaryOpInfo() = default;

std::streamoff BinaryOpInfo::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32Vector(out, extraDims);
  BinIoUtils::writeInt32Vector(out, otherDimsToDuplicate);
  BinIoUtils::writeInt32Vector(out, stableDimsToDuplicate);
  BinIoUtils::writeInt32Vector(out, dimsSummedOver);
  outputMapping.save(out);
  newOtherMapping.save(out);
  newOtherTtShape.save(out);
  return out.tellp() - start;
}

std::streamoff BinaryOpInfo::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Read into a copy first: a description half replaced by a refused form would
  // silently misalign the operands at the next encrypted pass.
  BinaryOpInfo read;
  // The length limit refuses a corrupt list length instead of letting it drive a huge read.
  read.extraDims = BinIoUtils::readInt32Vector(in, maxListLength);
  read.otherDimsToDuplicate = BinIoUtils::readInt32Vector(in, maxListLength);
  read.stableDimsToDuplicate = BinIoUtils::readInt32Vector(in, maxListLength);
  read.dimsSummedOver = BinIoUtils::readInt32Vector(in, maxListLength);
  read.outputMapping.load(in);
  read.newOtherMapping.load(in);
  read.newOtherTtShape.load(in);
  *this = std::move(read);
  return in.tellg() - start;
}

int BinaryOpInfo::getDimSummedOver() const
{
  // A common dimension that lies on several packed dimensions is listed in full, so callers that
  // can sum over just one must come through this check.
  if (dimsSummedOver.size() > 1)
    throw std::runtime_error("Error BBU25: There is more than one dim to sum over");
  return dimsSummedOver.at(0);
}

} // namespace norvanta
