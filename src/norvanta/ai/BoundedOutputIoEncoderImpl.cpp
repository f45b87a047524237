/*
 * Appends an optional output bound to the base encoder's saved form and restores it. Saving writes
 * the base part, then a presence flag and the bound's fields; loading passes the matching reader
 * to loadBaseThen, so both sides must keep the same field order.
 */
#include "norvanta/ai/BoundedOutputIoEncoderImpl.h"
#include "norvanta/base/BinIoUtils.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace norvanta {

namespace {

const bool registeredBoundedOutputIoEncoderImpl =
    Saveable::registerLoader<BoundedOutputIoEncoderImpl>("BoundedOutputIoEncoderImpl");

} // namespace

BoundedOutputIoEncoderImpl::BoundedOutputIoEncoderImpl(const HeContext& he)
    : ModelIoEncoderImpl(he)
{
}

BoundedOutputIoEncoderImpl::BoundedOutputIoEncoderImpl(const HeModel& model, OutputBound bound)
    : ModelIoEncoderImpl(model)
{
  outputBound = std::move(bound);
}

BoundedOutputIoEncoderImpl::~BoundedOutputIoEncoderImpl() = default;

void BoundedOutputIoEncoderImpl::saveImpl(std::ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  // The fields are written even without a bound, so the layout stays the same and the flag alone
  // marks them as placeholders.
  const OutputBound none{0, 0, "", ""};
  const OutputBound& b = outputBound ? *outputBound : none;
  BinIoUtils::writeBool(out, outputBound.has_value());
  BinIoUtils::writeDouble(out, b.low);
  BinIoUtils::writeDouble(out, b.high);
  BinIoUtils::writeString(out, b.what);
  BinIoUtils::writeString(out, b.fix);
}

void BoundedOutputIoEncoderImpl::loadImpl(std::istream& in)
{
  loadBaseThen(in, [this](std::istream& rest) {
    const bool has = BinIoUtils::readBool(rest);
    OutputBound b{0, 0, "", ""};
    b.low = BinIoUtils::readDouble(rest);
    b.high = BinIoUtils::readDouble(rest);
    b.what = BinIoUtils::readString(rest, MAX_TEXT_LENGTH + 1);
    b.fix = BinIoUtils::readString(rest, MAX_TEXT_LENGTH + 1);
    BinIoUtils::checkStream(rest, "BoundedOutputIoEncoderImpl::load");
    // Checked only under the flag, because the placeholder ends 0 and 0 fail low < high.
    if (has && !(std::isfinite(b.low) && std::isfinite(b.high) && b.low < b.high)) {
      std::ostringstream msg;
      msg << "BoundedOutputIoEncoderImpl::load - the saved output bound [" << b.low << ", "
          << b.high << "] is not an interval of finite values";
      throw std::runtime_error(msg.str());
    }
    // Reached after the checks; a form without a bound clears one held before.
    outputBound.reset();
    if (has)
      outputBound = std::move(b);
  });
}

} // namespace norvanta
