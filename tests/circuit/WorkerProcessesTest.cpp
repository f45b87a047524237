/*
 * Checks how the worker processes of a run find each other, wait for each other and fail.
 * Communicators with the same context id share one message queue per worker, with keys derived
 * from a key file; each must be told its device before it pings or waits. A wait ends once a ping
 * of every other worker has arrived. The later tests fork real children and check that their
 * failures reach the parent as exceptions and that a failed run leaves no queue behind.
 */
#include "circuit/CircuitTestUtils.h"
#include "norvanta/circuit/MultiGpuUtils.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/circuit/WorkerCommunicator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace norvanta;
using namespace norvanta::circuit;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

// The process's own context ids keep its queue keys apart from other processes'.
int uniqueContextId() { return 100000 + static_cast<int>(getpid() % 100000); }

// The permission bits of a System V queue, -1 when it does not exist.
int queueMode(int queueId)
{
  // Linux lists the System V message queues here, one per line, beginning with key, id and
  // permissions.
  std::ifstream in("/proc/sysvipc/msg");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key, id;
    int perms;
    // Permissions are printed in octal, while key and id are decimal, so the base is switched only
    // after those two are read.
    fields >> key >> id >> std::oct >> perms;
    if (id == queueId)
      return perms & 0777;
  }
  return -1;
}

} // namespace

TEST(WorkerCommunicatorTest, WorkerIdsKeysAndTheSingleWorker)
{
  circuittest::processRunDir();
  // Worker 0 is the CPU and GPU n is worker n + 1, so GPU 3 gives 4. A second CPU has no worker
  // id.
  EXPECT_EQ(WorkerCommunicator::getWorkerId(Device(DEVICE_GPU, 3)), 4);
  EXPECT_EQ(WorkerCommunicator::getWorkerId(Device(DEVICE_CPU, 0)), 0);
  EXPECT_EQ(assertionOf([] { WorkerCommunicator::getWorkerId(Device(DEVICE_CPU, 1)); }),
            "dti.getId() == 0");
  EXPECT_EQ(assertionOf([] { WorkerCommunicator(1001, 7, {}); }), "numWorkers <= maxNumWorkers");

  const int id = uniqueContextId();
  WorkerCommunicator one(1, id, {});
  EXPECT_EQ(one.getQueueKeyFile(), getOutputDir() + "/queue_comm_" + std::to_string(id) + ".tmp");
  std::ifstream keyFile(one.getQueueKeyFile());
  std::string text((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::to_string(id));
  struct stat st;
  ASSERT_EQ(stat(one.getQueueKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(one.getSharedMemoryKey(2), "/shm_comm_" + std::to_string(id) + "_2");
  // With a single worker, even its own id 0 is no valid ping target.
  EXPECT_THROW(one.sendPing(0), std::out_of_range);
  one.finishInitForProcess(Device(DEVICE_CPU, 0));
  // With no other workers there is nobody to ping, wait for or exchange tiles with, so these calls
  // must return at once. Only the directed sendTile below reaches the unsupported path.
  one.sendPingToAllOthers();
  one.waitForOthersToPing();
  MockupContext he;
  CTile tile(he);
  one.sendTileToAllOthers(tile);
  std::shared_ptr<Tile> got;
  one.recvTileFromAllOthers(he, got);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { one.sendTile(tile, 0, 0); }),
            "Multi-process communication currently not supported");

  // The key file is never written through a link.
  const std::string linked = getOutputDir() + "/queue_comm_" + std::to_string(id + 1) + ".tmp";
  const std::string target = circuittest::processRunDir() + "/target";
  std::ofstream(target) << "x";
  // Puts a link where the constructor for id + 1 wants its key file. Construction must fail, and
  // the file behind the link must keep its single "x".
  ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { WorkerCommunicator(1, id + 1, {}); }),
            "Failed to open file " + linked);
  std::ifstream untouched(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(untouched)), std::istreambuf_iterator<char>()),
            "x");
}

TEST(WorkerCommunicatorTest, AWaitNeedsAPingOfEveryOtherWorker)
{
  circuittest::processRunDir();
  // The offsets keep the tests apart: the one above uses the base id and base + 1, this one base +
  // 2 and the next base + 4.
  const int id = uniqueContextId() + 2;
  std::vector<int> queues;
  {
    // Three communicators in one process play three workers. They share the context id and
    // therefore the queues; finishInitForProcess gives them the roles 0, 1 and 2.
    WorkerCommunicator c0(3, id, {}), c1(3, id, {}), c2(3, id, {});
    c0.finishInitForProcess(Device(DEVICE_CPU, 0));
    c1.finishInitForProcess(Device(DEVICE_GPU, 0));
    c2.finishInitForProcess(Device(DEVICE_GPU, 1));
    queues = c0.getQueueIds();
    for (int q : queues)
      EXPECT_EQ(queueMode(q), 0600);
    // Two pings of worker 0 must not pass for one ping each of workers 0 and 1, so worker 2 has to
    // keep waiting.
    c0.sendPing(2);
    c0.sendPing(2);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      c2.waitForOthersToPing();
      returned = true;
    });
    // Leaves the waiter time to return too early. A slow machine cannot make the check below fail,
    // since the missing ping is sent only afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    c1.sendPing(Device(DEVICE_GPU, 1));
    waiter.join();
    EXPECT_TRUE(returned.load());
    // The second ping of worker 0 waits in the queue for the next wait.
    c1.sendPing(2);
    // Completes with the ping just sent by worker 1 and the one left over from worker 0. Had the
    // first wait dropped that surplus ping, this call would block.
    c2.waitForOthersToPing();
    // With other workers present, receiving a tile is refused, unlike in the single-worker case.
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                std::shared_ptr<Tile> t;
                c2.recvTileFromAllOthers(*std::make_shared<MockupContext>(), t);
              }),
              "Multi-process communication currently not supported");
  }
  // Worker 0 removed every queue.
  for (int q : queues)
    EXPECT_EQ(queueMode(q), -1);
}

TEST(WorkerCommunicatorTest, AForkedWorkerPassesThePingBarrier)
{
  circuittest::processRunDir();
  const int id = uniqueContextId() + 4;
  WorkerCommunicator comm(2, id, {});
  // runInChild returns only when the child has ended, so it needs its own thread while this one
  // acts as worker 0. The communicator exists before the fork, and each process then assigns its
  // own role to its copy.
  std::thread child([&] {
    MultiGpuUtils::runInChild([&] {
      comm.finishInitForProcess(Device(DEVICE_GPU, 0));
      comm.sendPing(Device(DEVICE_CPU, 0));
      comm.sendPingToAllOthers();
      comm.waitForOthersToPing();
    });
  });
  comm.finishInitForProcess(Device(DEVICE_CPU, 0));
  // The child sends worker 0 two pings. This wait uses up one and the wait after the next send the
  // other, while the child itself waits for the single ping sent in between.
  comm.waitForOthersToPing();
  comm.sendPingToAllOthers();
  comm.waitForOthersToPing();
  child.join();
}

TEST(MultiGpuUtilsTest, HandOverNamesAndChildStatus)
{
  circuittest::processRunDir();
  EXPECT_EQ(MultiGpuUtils::getContextFileName(3), getOutputDir() + "/tmp_context_3.bin");
  EXPECT_EQ(MultiGpuUtils::getInputFileName(-2), getOutputDir() + "/tmp_input_-2.bin");
  EXPECT_EQ(MultiGpuUtils::getConstantsFileName(0), getOutputDir() + "/tmp_constants_0.bin");
  EXPECT_EQ(MultiGpuUtils::getSecretKeyFileName(1), getOutputDir() + "/tmp_secret_key_1.bin");
  struct stat st;
  EXPECT_EQ(stat(getOutputDir().c_str(), &st), 0);

  EXPECT_EQ(errorOf<std::runtime_error>([] {
              // The call returns true in the child, which leaves through _exit so that it does not
              // go on running the tests. The parent sees the nonzero status and throws.
              if (MultiGpuUtils::forkAndWaitForChild())
                _exit(1);
            }),
            "Error in child process");
  // An exception cannot cross the process boundary, so its text is lost and the parent reports
  // only the general error.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [] { MultiGpuUtils::runInChild([] { throw std::runtime_error("child failed"); }); }),
            "Error in child process");
  MultiGpuUtils::runInChild([] {});
}

TEST(MultiGpuUtilsTest, AMultiProcessRunWithoutHandOverFilesFailsWithoutHanging)
{
  circuittest::processRunDir();
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(8, 4, 40, 10));
  Circuit c;
  c.addNode(std::make_shared<InputCtxtNode>(c.allocateNodeId()));
  c.uniteNodeMaps();
  c.buildEdges();
  Schedule s;
  // The schedule spans two GPUs and one CPU, which makes three workers.
  SingleThreadRecordedScheduler().compute(
      s, c, {{DEVICE_GPU, 0, 1}, {DEVICE_GPU, 1, 1}, {DEVICE_CPU, 0, 1}});
  Runner runner(*he, s);
  // Two GPU workers make a multi-process run, which needs the real context.
  EXPECT_EQ(assertionOf([&] { runner.run(); }), "nonMockupContext != nullptr");
  runner.setNonMockupContext(he);
  // Running assignments directly is refused as soon as a non-mockup context is set, the reverse of
  // the condition for the full run above.
  EXPECT_EQ(assertionOf([&] { runner.runAssignments({{}}); }),
            "nonMockupContext == nullptr");
  // Whichever fails first is reported: a GPU worker's child or the CPU worker,
  // which finds no hand-over file.
  const std::string error = errorOf<std::runtime_error>([&] { runner.run(); });
  EXPECT_TRUE(error == "Error in child process" || error.rfind("Failed to open file", 0) == 0)
      << error;
  EXPECT_EQ(runner.getCommunicator(), nullptr);
  // No queue of the run is left behind.
  const std::string keyFile =
      getOutputDir() + "/queue_comm_" + std::to_string(he->getContextId()) + ".tmp";
  // Tries one key per worker, with project ids 1 to 3. Without a creation flag msgget only looks a
  // queue up, so it returns -1 when there is none.
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(msgget(ftok(keyFile.c_str(), k + 1), 0), -1) << k;
}
