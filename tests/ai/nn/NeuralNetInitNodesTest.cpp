/*
 * Checks how NeuralNet::initNodesHe places the nodes of a circuit on devices and how lazy memory
 * use is added up. A chain of DeviceProbe nodes writes the context's default device into a shared
 * vector as each one initialises, so the vector shows both the placement and how far a run got.
 */
#include "ai/tc/TcTestNodes.h"

#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/counting/EmptyContext.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Records the device that the context offers while the node initialises.
class DeviceProbe : public FakeNode
{
public:
  // The context and the vector are kept by reference and must outlive the node.
  DeviceProbe(const HeContext& he, std::vector<Device>& seen, bool fails)
      : FakeNode(POLY_NODE, "Polynomial", 1), he(he), seen(seen), fails(fails)
  {}
  void stepInitHe() override
  {
    // The device is recorded before the throw, so a failing node is counted too.
    seen.push_back(he.getDefaultDevice());
    if (fails)
      throw std::runtime_error("no memory left on the device");
  }

private:
  const HeContext& he;
  std::vector<Device>& seen;
  bool fails;
};

// Node i reads node i - 1, and failing is the index of the node that throws; -1 matches none.
std::unique_ptr<TensorCircuit> probes(const HeContext& he, std::vector<Device>& seen, int n,
                                      int failing = -1)
{
  auto tc = std::make_unique<TensorCircuit>();
  for (int i = 0; i < n; ++i)
    append(*tc, std::make_shared<DeviceProbe>(he, seen, i == failing),
           i == 0 ? std::vector<int>{} : std::vector<int>{i - 1});
  return tc;
}

} // namespace

TEST(NeuralNetInitNodesTest, NodesSpreadOverTheGpusInRunsAndTheDeviceComesBack)
{
  EmptyContext he;
  he.init(HeConfigRequirement::insecure(64, 6, 40, 10));
  ASSERT_FALSE(he.getTraits().isMockup()); // the dry run spreads as a real context would
  he.setDefaultDevice(DEVICE_CPU, 0);
  std::vector<Device> seen;
  NeuralNet::initNodesHe(*probes(he, seen, 10), he, true, 3);
  std::vector<int> gpus;
  for (const Device& d : seen) {
    EXPECT_EQ(d.first, DEVICE_GPU);
    gpus.push_back(d.second);
  }
  // Ten nodes over three devices make runs of 4, 3 and 3: the one left over goes to the first
  // device.
  EXPECT_EQ(gpus, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_CPU, 0));

  // A failing node ends the run, and the device is put back all the same.
  seen.clear();
  try {
    NeuralNet::initNodesHe(*probes(he, seen, 10, 5), he, true, 3);
    FAIL() << "the failing node was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Neural network initialization of Polynomial node failed: no "
                                     "memory left on the device");
  }
  // Nodes 0 to 5 ran, the failing one included, and the four after it never started.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_CPU, 0));

  // Without spreading the nodes stay where the context is.
  seen.clear();
  NeuralNet::initNodesHe(*probes(he, seen, 3), he, false, 3);
  EXPECT_EQ(seen, std::vector<Device>(3, Device(DEVICE_CPU, 0)));
}

TEST(NeuralNetInitNodesTest, LazyMemoryIsOneNodeAwakeAndEveryNodeAsleep)
{
  // The largest first number plus the sum of the second ones: 300 + (10 + 20 + 30) = 360.
  EXPECT_EQ(NeuralNet::combineLazyMemoryUsage({{100, 10}, {300, 20}, {200, 30}}), 360);
  EXPECT_EQ(NeuralNet::combineLazyMemoryUsage({}), 0);
}
