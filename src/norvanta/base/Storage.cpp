/*
 * Moves a whole object through one named buffer, which is opened, used and closed in that order,
 * and logs close errors that are not to be thrown.
 */
#include "norvanta/base/Storage.h"
#include "norvanta/base/Saveable.h"

#include <iostream>

namespace norvanta {

Storage::~Storage() = default;

void Storage::reportCloseFailure(const std::string& name, std::exception_ptr error) noexcept
{
  try {
    // Rethrowing gives access to the stored exception's text; the pointer must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "Failed to close buffer " << name << ": " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Failed to close buffer " << name << std::endl;
  }
}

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
  // Closed before returning, so if this throws the caller gets the error instead of the object.
  buf.close();
  return res;
}

} // namespace norvanta
