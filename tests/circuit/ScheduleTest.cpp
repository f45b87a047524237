/*
 * Checks how two schedulers for recorded circuits fill a Schedule, and how a Schedule comes back
 * from its saved form. The tests share a five-node circuit with fixed ids whose output has id 3
 * but runs after node 5, so topological order and id order differ. compute() fills the workers,
 * the assignments, the pre-run lists and the schedule's own copy of the circuit, and the tests
 * compare these with exact ids and counts.
 */
#include "circuit/CircuitTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/Schedule.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::circuit;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;
using norvanta::testutil::bytesOf;

namespace {

const Device CPU0(DEVICE_CPU, 0);
const Device GPU0(DEVICE_GPU, 0);

// in(1) -> neg(2) -> out(3), plus a plain input set(4) added to neg: padd(5).
Circuit smallCircuit(const Device& device, RawValuesType setType = RAW_VALUES_COMPLEX)
{
  Circuit c;
  auto add = [&](std::shared_ptr<Node> n, std::vector<uint64_t> inputs) {
    for (uint64_t in : inputs)
      n->addInputId(in);
    n->setDevice(device);
    c.addNode(n);
  };
  add(std::make_shared<InputCtxtNode>(1), {});
  add(std::make_shared<NegNode>(2), {1});
  // setType only decides whether the imaginary part is 1 or 0. The type itself follows from the
  // numbers, so a zero imaginary part makes the values count as real.
  std::vector<std::complex<double>> vals{{1, setType == RAW_VALUES_COMPLEX ? 1.0 : 0.0}};
  auto set = std::make_shared<InputPtxtNode>(4, LeveledRawValues(vals, 2));
  add(set, {});
  add(std::make_shared<AddPlainNode>(5), {2, 4});
  add(std::make_shared<OutputNode>(3), {5});
  c.uniteNodeMaps();
  c.buildEdges();
  return c;
}

std::vector<uint64_t> topoIds(const Circuit& c)
{
  std::vector<uint64_t> ids;
  for (const auto& n : c.getNodesInTopologicalOrder())
    ids.push_back(n->getId());
  return ids;
}

} // namespace

TEST(ScheduleTest, SingleThreadPutsEveryNodeOnTheFirstWorkerInTopologicalOrder)
{
  const Circuit c = smallCircuit(CPU0);
  Schedule s;
  SingleThreadRecordedScheduler st;
  EXPECT_FALSE(st.supportsMultipleGpus());
  // With no workers the call must fail before it changes the schedule, so the metadata is still
  // empty afterwards.
  EXPECT_EQ(assertionOf([&] { st.compute(s, c, {}); }), "workerMetadata.size() > 0");
  EXPECT_TRUE(s.workerMetadata.empty());

  st.compute(s, c, {{DEVICE_CPU, 0, 1000}, {DEVICE_CPU, 1, 1000}});
  EXPECT_EQ(s.workerAssignments[0], topoIds(c));
  EXPECT_EQ(s.getNumberOfAssignedNodes(), (std::vector<int>{5, 0}));
  ASSERT_EQ(s.preRunAssignments.size(), 2u);
  EXPECT_TRUE(s.preRunAssignments[0].empty());
  for (const auto& n : s.circuit.getNodes())
    EXPECT_EQ(n->getAssignedWorker(), CPU0);
  // The input circuit is not touched: the schedule works on its own copy.
  EXPECT_FALSE(c.getNodeById(1)->getAssignedWorker().has_value());

  // A second compute replaces everything.
  st.compute(s, c, {{DEVICE_CPU, 3, 5}});
  EXPECT_EQ(s.workerMetadata.size(), 1u);
  EXPECT_EQ(s.getNumberOfAssignedNodes(), (std::vector<int>{5}));
  EXPECT_EQ(s.circuit.getNodeById(3)->getAssignedWorker(), Device(DEVICE_CPU, 3));

  // Ids become pointers to the schedule's own nodes, list by list. An empty list still counts as
  // an entry, and an unknown id throws.
  auto nodes = s.convertAssignmentsToPNode({{3, 1}, {}});
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0][0], s.circuit.getNodeById(3));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.convertAssignmentsToPNode({{99}}); }),
            "Could not find node with id 99");
}

TEST(ScheduleTest, DevicePreservingFollowsTheRecordedDevice)
{
  Schedule s;
  DevicePreservingRecordedScheduler devPres(false);
  // The last worker of a device wins.
  devPres.compute(s, smallCircuit(CPU0),
                  {{DEVICE_GPU, 0, 1}, {DEVICE_CPU, 0, 1}, {DEVICE_CPU, 0, 2}});
  EXPECT_EQ(s.getNumberOfAssignedNodes(), (std::vector<int>{0, 0, 5}));

  const std::string err = errorOf<std::runtime_error>(
      [&] { devPres.compute(s, smallCircuit(GPU0), {{DEVICE_CPU, 0, 1}}); });
  EXPECT_EQ(err, "DevicePreservingRecordedScheduler::computeSchedule - there is no worker with "
                 "device for node 1(READ). Required device: GPU0");

  // GPU-memory mode: only a SET of plain complex values moves to the pre-run.
  DevicePreservingRecordedScheduler gpuMem(true);
  // Node 4 moves from the main list to the pre-run list, which leaves four of the five nodes for
  // the run. It still has a worker assigned.
  gpuMem.compute(s, smallCircuit(CPU0), {{DEVICE_CPU, 0, 1}});
  EXPECT_EQ(s.preRunAssignments[0], (std::vector<uint64_t>{4}));
  EXPECT_EQ(s.getNumberOfAssignedNodes(), (std::vector<int>{4}));
  EXPECT_EQ(s.circuit.getNodeById(4)->getAssignedWorker(), CPU0);
  // With a zero imaginary part the set stays on the main list, so all five nodes are counted
  // there.
  gpuMem.compute(s, smallCircuit(CPU0, RAW_VALUES_REAL), {{DEVICE_CPU, 0, 1}});
  EXPECT_TRUE(s.preRunAssignments[0].empty());
  EXPECT_EQ(s.getNumberOfAssignedNodes(), (std::vector<int>{5}));
}

TEST(ScheduleTest, SavedScheduleLoadsWithoutPreRunLists)
{
  Schedule s;
  // This mode puts node 4 on a pre-run list, which saving leaves out, so the loaded main lists
  // name only the other four nodes. The second worker gets no node and adds an empty list.
  DevicePreservingRecordedScheduler(true).compute(s, smallCircuit(CPU0),
                                                  {{DEVICE_CPU, 0, 77}, {DEVICE_GPU, 2, -5}});
  std::stringstream buf;
  s.save(buf);
  auto loaded = std::dynamic_pointer_cast<Schedule>(Saveable::loadWithoutContext(buf));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->getContextId(), -1);
  EXPECT_EQ(loaded->workerMetadata, s.workerMetadata);
  EXPECT_EQ(loaded->workerAssignments, s.workerAssignments);
  EXPECT_TRUE(loaded->preRunAssignments.empty());
  EXPECT_EQ(loaded->circuit.getNodeById(5)->getAssignedWorker(), CPU0);
  EXPECT_TRUE(loaded->circuit.isCircuitReady());

  // Worker count and list lengths are bounded; a refused load changes nothing.
  const std::string bytes = bytesOf(s);
  // Counts back from the end, where the layout is known: 8 bytes for the number of workers, 2 * 16
  // for the workers, 4 + 8 * 4 for the first list's count and its four ids, and 4 for the count of
  // the empty second list, 80 bytes in all.
  const size_t workersAt = bytes.size() - 2 * 16 - (4 + 8 * 4) - 4 - 8;
  std::string forged = bytes;
  const uint64_t many = 1001;
  forged.replace(workersAt, 8, reinterpret_cast<const char*>(&many), 8);
  std::istringstream in(forged);
  EXPECT_THROW(loaded->load(in), std::runtime_error);
  EXPECT_EQ(loaded->workerMetadata, s.workerMetadata);
  std::string longList = bytes;
  // Six is one more than the circuit has nodes. The count it replaces follows the 8-byte number of
  // workers and their 32 bytes.
  const int32_t count = 6;
  longList.replace(workersAt + 8 + 32, 4, reinterpret_cast<const char*>(&count), 4);
  std::istringstream in2(longList);
  EXPECT_THROW(loaded->load(in2), std::runtime_error);
  // Dropping 3 bytes leaves the last 4-byte list count incomplete.
  std::istringstream in3(bytes.substr(0, bytes.size() - 3));
  EXPECT_THROW(loaded->load(in3), std::runtime_error);
  EXPECT_EQ(loaded->workerAssignments, s.workerAssignments);
}
