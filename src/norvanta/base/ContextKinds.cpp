#include "norvanta/base/ContextKinds.h"

#include <deque>
#include <map>
#include <mutex>

namespace norvanta {

namespace {

// A program that makes contexts in a loop must not grow this without bound; a refusal
// that names an old context's id without its kind is the only cost.
constexpr size_t MAX_RECORDED = 4096;

struct Recorded
{
  std::mutex mutex;
  std::map<int32_t, std::string> kinds;
  std::deque<int32_t> order;
};

Recorded& recorded()
{
  // Never destroyed: contexts may be loaded while static objects are destroyed.
  static Recorded* r = new Recorded();
  return *r;
}

} // namespace

void ContextKinds::record(int32_t contextId, const std::string& kind)
{
  Recorded& r = recorded();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.kinds.insert_or_assign(contextId, kind).second)
    r.order.push_back(contextId);
  if (r.order.size() > MAX_RECORDED) {
    r.kinds.erase(r.order.front());
    r.order.pop_front();
  }
}

std::string ContextKinds::find(int32_t contextId)
{
  Recorded& r = recorded();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.kinds.find(contextId);
  return it == r.kinds.end() ? std::string() : it->second;
}

} // namespace norvanta
