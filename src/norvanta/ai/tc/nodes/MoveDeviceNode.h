#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/AuxiliaryNode.h"
#include "norvanta/base/DeviceType.h"

namespace norvanta {

/// Moves an encrypted tile tensor to a compute device (device id 0). Its two fields
/// are not part of its saved form: a loaded node starts with the defaults.
class MoveDeviceNode : public TcNodeKind<MoveDeviceNode, AuxiliaryNode, MOVE_DEVICE_NODE>
{
public:
  MoveDeviceNode() = default;
  MoveDeviceNode(const MoveDeviceNode&) = default;
  ~MoveDeviceNode() override;

  /// The auxiliary initialisation; with useDefaultDevice, the target becomes the type
  /// of the HE context's default device.
  /// @throws std::out_of_range without an input node; std::runtime_error "Tensor
  ///         circuit has uninitialized HE" when the default device is needed and the
  ///         circuit has no context.
  void stepInitHe() override;
  /// A copy of the first input moved to the target device, id 0.
  /// @throws std::out_of_range for no inputs; the errors of TileTensor::toDevice.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  DeviceType getDeviceType() const { return deviceType; }
  /// @throws std::invalid_argument for a value that is not a DeviceType.
  void setDeviceType(DeviceType type);
  bool getUseDefaultDevice() const { return useDefaultDevice; }
  void setUseDefaultDevice(bool value) { useDefaultDevice = value; }

private:
  DeviceType deviceType = DEVICE_CPU;
  bool useDefaultDevice = true;
};

} // namespace norvanta
