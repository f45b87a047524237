/*
 * Moves a copy of an encrypted tensor to a target device, which is either set by the caller or
 * taken from the HE context at initialisation.
 */
#include "norvanta/ai/tc/nodes/MoveDeviceNode.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

namespace norvanta {

MoveDeviceNode::~MoveDeviceNode() = default;

void MoveDeviceNode::setDeviceType(DeviceType type)
{
  validateDeviceType(type);
  deviceType = type;
}

void MoveDeviceNode::stepInitHe()
{
  AuxiliaryNode::stepInitHe();
  // Replaces a type given to setDeviceType, unless useDefaultDevice was switched off.
  if (useDefaultDevice)
    deviceType = getHeContext().getDefaultDevice().first;
}

std::shared_ptr<const CTileTensor> MoveDeviceNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  auto res = std::make_shared<CTileTensor>(*inputs.at(0));
  res->toDevice(deviceType, 0);
  return res;
}

} // namespace norvanta
