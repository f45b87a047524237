/*
 * Lends out the stream that matches the buffer's mode and hands the buffer back to its storage.
 * close() and the destructor both go through release(), but only close() first checks an input for
 * unread bytes.
 */
#include "norvanta/base/Buffer.h"
#include "norvanta/base/Storage.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"

#include <exception>

namespace norvanta {

Buffer::Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::ostream> out)
    : storage(storage), name(name), outStream(std::move(out)), mode(OPEN_OUT)
{
}

Buffer::Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::istream> in)
    : storage(storage), name(name), inStream(std::move(in)), mode(OPEN_IN)
{
}

Buffer::Buffer(Buffer&& other) noexcept
    : storage(other.storage), name(std::move(other.name)), outStream(std::move(other.outStream)),
      inStream(std::move(other.inStream)), mode(other.mode)
{
  // The moved-from object's destructor then finds nothing to release.
  other.mode = CLOSED;
}

Buffer::~Buffer()
{
  // Without close() the reader stopped early (it failed): what it left unread is no
  // news, so only the hand-back can fail here.
  try {
    release();
  } catch (...) {
    storage.reportCloseFailure(name, std::current_exception());
  }
}

std::istream& Buffer::in()
{
  always_assert(mode == OPEN_IN);
  return *inStream;
}

std::ostream& Buffer::out()
{
  always_assert(mode == OPEN_OUT);
  return *outStream;
}

void Buffer::close()
{
  if (mode != OPEN_IN) {
    release();
    return;
  }
  std::exception_ptr trailing;
  try {
    FileUtils::refuseBytesAfterObject(*inStream, "buffer " + name);
  } catch (...) {
    // Held until release() has run, so leftover bytes don't prevent the hand-back; an exception
    // from release() itself takes precedence.
    trailing = std::current_exception();
  }
  release();
  if (trailing)
    std::rethrow_exception(trailing);
}

void Buffer::release()
{
  if (mode == CLOSED)
    return;
  try {
    // The mode is still open here, so in() or out() works during the call.
    storage.onBufferClose(*this);
  } catch (...) {
    // Without this, the destructor would hand the buffer back again after a failed close().
    mode = CLOSED;
    throw;
  }
  mode = CLOSED;
}

} // namespace norvanta
