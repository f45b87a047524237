/*
 * Keeps one factory slot per plain model family in a single process-wide table. setFactory
 * exchanges a slot's content and createPrototypes calls the filled slots in index order; both
 * reach the table under the same mutex.
 */
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/ai/PlainModel.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

struct Registry
{
  std::mutex mutex;
  std::array<PlainModelRegistry::Factory, PlainModelRegistry::NUM_FAMILIES> factories;
};

// Built on first use, so that families registering from static initialisers of other
// units always find it.
Registry& registry()
{
  static Registry instance;
  return instance;
}

} // namespace

PlainModelRegistry::Factory PlainModelRegistry::setFactory(PlainModelFamily family, Factory factory)
{
  const int position = static_cast<int>(family);
  if (position < 0 || position >= NUM_FAMILIES)
    throw std::invalid_argument("Unknown plain model family " + std::to_string(position));
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // After the swap the by-value parameter holds the slot's former factory, which is what gets
  // returned.
  std::swap(r.factories[position], factory);
  return factory;
}

std::vector<std::shared_ptr<PlainModel>> PlainModelRegistry::createPrototypes()
{
  std::array<Factory, NUM_FAMILIES> factories;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The factories are called on this copy once the lock is released, so one that itself calls
    // setFactory does not block on the non-recursive mutex.
    factories = r.factories;
  }
  std::vector<std::shared_ptr<PlainModel>> prototypes;
  for (const Factory& factory : factories)
    if (factory)
      prototypes.push_back(factory());
  return prototypes;
}

} // namespace norvanta
