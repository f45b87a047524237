#include "norvanta/hebase/RotateDependencyMapper.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/base/MathUtils.h"

#include <set>
#include <stdexcept>
#include <string>

namespace norvanta {

void RotateDependencyMapper::init(int slotCount, const std::vector<int>& steps)
{
  // Checked before anything is stored: a map rebuilt with a refused slot count
  // must keep answering for its previous one, never index by the refused count.
  if (slotCount < 1)
    throw std::invalid_argument("Slot count must be positive. Recieved: " +
                                std::to_string(slotCount));
  this->steps = steps;
  this->slotCount = slotCount;

  std::vector<int32_t> newLastStep(slotCount, UNREACHABLE);
  std::vector<int32_t> newDistance(slotCount, UNREACHABLE);
  // Steps reduced once, so that the search needs no division per (offset, step).
  std::vector<int32_t> reduced(this->steps.size());
  for (size_t i = 0; i < reduced.size(); ++i)
    reduced[i] = MathUtils::mod(this->steps[i], slotCount);
  // Breadth-first: every offset enters the queue once, so a plain array with a
  // read position serves as the queue. An offset is settled by its first
  // discovery: queue order, then step order.
  std::vector<int32_t> queue;
  queue.reserve(slotCount);
  newLastStep[0] = 0;
  newDistance[0] = 0;
  queue.push_back(0);
  for (size_t head = 0; head < queue.size(); ++head) {
    int32_t n = queue[head];
    int32_t d = newDistance[n] + 1;
    for (size_t i = 0; i < reduced.size(); ++i) {
      int32_t m = n + reduced[i];
      if (m >= slotCount)
        m -= slotCount;
      if (newLastStep[m] == UNREACHABLE) {
        newLastStep[m] = this->steps[i];
        newDistance[m] = d;
        queue.push_back(m);
      }
    }
  }
  lastStep = std::move(newLastStep);
  distance = std::move(newDistance);
  initialized = true;
}

void RotateDependencyMapper::validateInit() const
{
  if (!initialized)
    throw std::runtime_error("RotateDependencyMapper not initialized");
}

bool RotateDependencyMapper::composeRotate(int rotation, std::vector<int>& out) const
{
  validateInit();
  int n = MathUtils::mod(rotation, slotCount);
  if (lastStep[n] == UNREACHABLE)
    return false;
  while (n != 0) {
    int s = lastStep[n];
    out.push_back(s);
    // n - s % slotCount lies in (-slotCount, 2 slotCount): one correction suffices.
    n -= s % slotCount;
    if (n < 0)
      n += slotCount;
    else if (n >= slotCount)
      n -= slotCount;
  }
  return true;
}

bool RotateDependencyMapper::canComposeRotate(int rotation) const
{
  std::vector<int> scratch;
  return composeRotate(rotation, scratch);
}

int RotateDependencyMapper::getNumComposedRotations(int rotation) const
{
  validateInit();
  int n = MathUtils::mod(rotation, slotCount);
  if (distance[n] == UNREACHABLE)
    throw std::runtime_error(
        "Insufficient rotation keys: cannot compose a rotation of " + std::to_string(n) +
        " out of the supported rotations: " + PrintUtils::toString(steps, false, true));
  return distance[n];
}

std::vector<int> RotateDependencyMapper::getUsedPowersOfTwoRotations(
    int slotCount, const std::vector<int>& rotations)
{
  RotateDependencyMapper rdp;
  rdp.init(slotCount, HeUtils::getPowerOf2Rotations(slotCount));
  std::set<int> used;
  for (int rot : rotations) {
    std::vector<int> usedPowers;
    always_assert(rdp.composeRotate(rot, usedPowers));
    used.insert(usedPowers.begin(), usedPowers.end());
  }
  return std::vector<int>(used.begin(), used.end());
}

} // namespace norvanta
