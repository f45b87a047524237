/*
 * Pins the order of devices, by type first and then by id, which std::map keys rely on, and the
 * number behind DEVICE_GPU.
 */
#include "norvanta/base/Device.h"

#include <gtest/gtest.h>

#include <map>

using namespace norvanta;

TEST(DeviceTest, OrdersByTypeThenId)
{
  const Device cpu5{DEVICE_CPU, 5}, gpu0{DEVICE_GPU, 0}, gpu1{DEVICE_GPU, 1};
  EXPECT_LT(cpu5, gpu0);
  EXPECT_LT(gpu0, gpu1);
  EXPECT_EQ(gpu1, Device(DEVICE_GPU, 1));
  std::map<Device, int> byDevice{{gpu1, 1}, {cpu5, 5}};
  EXPECT_EQ(byDevice.begin()->second, 5);
  EXPECT_EQ(static_cast<int32_t>(DEVICE_GPU), 1);
}
