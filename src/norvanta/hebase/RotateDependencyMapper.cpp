#include "norvanta/hebase/RotateDependencyMapper.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/PrintUtils.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/math/MathUtils.h"

#include <queue>
#include <set>
#include <stdexcept>
#include <string>

namespace norvanta {

void RotateDependencyMapper::init(int slotCount, const std::vector<int>& steps)
{
  this->steps = steps;
  this->slotCount = slotCount;
  if (slotCount < 1)
    throw std::invalid_argument("Slot count must be positive. Recieved: " +
                                std::to_string(slotCount));

  std::vector<int32_t> newLastStep(slotCount, UNREACHABLE);
  std::vector<int32_t> newDistance(slotCount, UNREACHABLE);
  // An offset is settled by its first discovery: queue order, then step order.
  std::queue<int> queue;
  newLastStep[0] = 0;
  newDistance[0] = 0;
  queue.push(0);
  while (!queue.empty()) {
    int n = queue.front();
    queue.pop();
    int d = newDistance[n];
    for (int s : this->steps) {
      // Reduce the step first so that n + s cannot overflow.
      int m = MathUtils::mod(n + MathUtils::mod(s, slotCount), slotCount);
      if (newLastStep[m] == UNREACHABLE) {
        newLastStep[m] = s;
        newDistance[m] = d + 1;
        queue.push(m);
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
    n = MathUtils::mod(n - MathUtils::mod(s, slotCount), slotCount);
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
