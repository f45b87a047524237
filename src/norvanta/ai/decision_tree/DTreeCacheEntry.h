#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace norvanta {

class CTile;
class Tile;

/// One comparison shared by the trees of an ensemble: its code, its threshold and,
/// during a prediction, its encrypted result. The mutex serialises the computation of
/// the result; it is held by pointer so that entries can be copied into a map, and
/// the map's entry gets a fresh one.
struct DTreeCacheEntry
{
  std::string entryCode;
  std::shared_ptr<Tile> threshold;
  std::shared_ptr<CTile> result;
  std::shared_ptr<std::mutex> mutex;
};

} // namespace norvanta
