#pragma once

#include "norvanta/base/OmpExceptionCatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <queue>
#include <vector>

namespace norvanta {
namespace bootstrap_impl {

/// Computes `total` nodes of a rotation tree on a pool of OpenMP threads. Each
/// worker takes a ready node from a FIFO queue, computes it outside the lock
/// (compute(node)) and then queues its children (children(node, out)); a node is
/// queued only after its parent was computed, so compute may read the parent's
/// result. Idle workers poll the queue every 10 ms while nodes remain. A failure of
/// compute stops every worker and is rethrown on the calling thread.
template <typename Compute, typename Children>
void runRotationPool(int total, int root, Compute&& compute, Children&& children,
                     bool verbose)
{
  std::queue<int> ready;
  ready.push(root);
  int remaining = total;
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<bool> stop{false};
  OmpExceptionCatcher catcher;
#pragma omp parallel
  {
    std::vector<int> kids;
    while (true) {
      int node = -1;
      {
        std::unique_lock<std::mutex> g(lock);
        if (stop.load() || remaining <= 0)
          break;
        if (ready.empty()) {
          // Waking on every change instead of only polling keeps a deep tree from
          // costing 10 ms per level.
          changed.wait_for(g, std::chrono::milliseconds(10));
          continue;
        }
        node = ready.front();
        ready.pop();
      }
      bool ok = false;
      catcher.run([&] {
        compute(node);
        kids.clear();
        children(node, kids);
        ok = true;
      });
      std::lock_guard<std::mutex> g(lock);
      changed.notify_all();
      if (!ok) {
        stop = true;
        break;
      }
      for (int k : kids)
        ready.push(k);
      --remaining;
      if (verbose && remaining % 256 == 0)
        std::cout << remaining << " " << std::flush;
    }
  }
  catcher.rethrow();
}

} // namespace bootstrap_impl
} // namespace norvanta
