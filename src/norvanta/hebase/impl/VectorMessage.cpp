/*
 * Keeps a message's slot values in an ordinary vector, beside a device label that toDevice sets
 * without touching them. Setting the whole vector decides how many values are held; setting by
 * index can then replace one but not add one.
 */
#include "norvanta/hebase/impl/VectorMessage.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"

#include <stdexcept>
#include <string>

namespace norvanta {

VectorMessage::VectorMessage(const HeContext& he) : AbstractMessage(he) {}

// The device fields are not initialised from src, so they fall back to their in-class defaults.
VectorMessage::VectorMessage(const VectorMessage& src) : AbstractMessage(src), vals(src.vals) {}

VectorMessage::~VectorMessage() = default;

void VectorMessage::set(const std::vector<std::complex<double>>& vals)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  // With 8 slots, 8 values pass and 9 do not; a shorter vector is stored without padding.
  always_assert(vals.size() <= he.slotCount());
#pragma GCC diagnostic pop
  this->vals = vals;
}

void VectorMessage::set(size_t index, std::complex<double> val)
{
  if (index >= vals.size())
    throw std::invalid_argument("VectorMessage::set: index " + std::to_string(index) +
                            " is out of range, the message holds " +
                            std::to_string(vals.size()) + " values");
  vals[index] = val;
}

std::vector<std::complex<double>> VectorMessage::getValues() const { return vals; }

int VectorMessage::slotCount() const { return static_cast<int>(vals.size()); }

void VectorMessage::toDevice(DeviceType type, int deviceId)
{
  deviceType = type;
  this->deviceId = deviceId;
}

Device VectorMessage::getCurrentDevice() const { return Device(deviceType, deviceId); }

} // namespace norvanta
