#include "norvanta/hebase/Storage.h"
#include "norvanta/hebase/utils/Saveable.h"

namespace norvanta {

Storage::~Storage() = default;

void Storage::save(const Saveable& saveable, const std::string& name)
{
  Buffer buf = openForWrite(name);
  saveable.save(buf.out());
  // Explicitly, so that a failure to complete the buffer reaches the caller.
  buf.close();
}

std::shared_ptr<Saveable> Storage::load(const HeContext& he, const std::string& name)
{
  Buffer buf = openForRead(name);
  std::shared_ptr<Saveable> res = Saveable::load(he, buf.in());
  buf.close();
  return res;
}

} // namespace norvanta
