#pragma once

#include "norvanta/base/Buffer.h"

#include <exception>
#include <memory>
#include <string>

namespace norvanta {

class HeContext;
class Saveable;

/// A set of named byte buffers that saved objects are written into and read from, one
/// buffer at a time. Used by one thread at a time.
class Storage
{
public:
  virtual ~Storage();

  /// Opens the buffer `name` for reading.
  /// @throws std::invalid_argument for an illegal name; std::runtime_error if the
  ///         buffer cannot be opened.
  virtual Buffer openForRead(const std::string& name) = 0;

  /// Opens a new buffer `name` for writing.
  /// @throws std::invalid_argument for an illegal or existing name; std::runtime_error
  ///         if the buffer cannot be created.
  virtual Buffer openForWrite(const std::string& name) = 0;

  /// Called exactly once when a buffer of this storage closes.
  /// @throws std::runtime_error (or the stream's failure exception) if the buffer's
  ///         data cannot be completed.
  virtual void onBufferClose(Buffer& buffer) = 0;

  /// Reports a failure to close the buffer `name` that nobody can catch: the buffer
  /// was released without an explicit close() (possibly while another exception
  /// unwinds). The default writes the error to std::cerr; a storage that serves
  /// another runtime may report it there instead. Must not throw.
  virtual void reportCloseFailure(const std::string& name, std::exception_ptr error) noexcept;

  /// Writes the complete saved form of `saveable` into a new buffer `name`.
  /// @throws as openForWrite, Saveable::save and onBufferClose.
  void save(const Saveable& saveable, const std::string& name);

  /// Loads an object of any registered class from the buffer `name` (see
  /// Saveable::load).
  /// @throws as openForRead and Saveable::load.
  std::shared_ptr<Saveable> load(const HeContext& he, const std::string& name);
};

} // namespace norvanta
