#pragma once

#include <iosfwd>
#include <memory>
#include <string>

namespace norvanta {

class Storage;

/// One open buffer of a Storage: its name, its stream (input or output), and the
/// storage it is handed back to when it closes. A buffer is closed exactly once, by
/// close() or, failing that, by its destructor.
class Buffer
{
public:
  enum Mode
  {
    CLOSED = 0,
    OPEN_IN = 1,
    OPEN_OUT = 2,
  };

  /// Constructs a buffer open for writing to `out`.
  Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::ostream> out);

  /// Constructs a buffer open for reading from `in`.
  Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::istream> in);

  /// Takes over an open buffer; `other` is left closed, without telling the storage.
  Buffer(Buffer&& other) noexcept;

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer& operator=(Buffer&&) = delete;

  /// Closes the buffer if close() was not called. A failure there is handed to the
  /// storage's reportCloseFailure and swallowed: call close() to see it.
  ~Buffer();

  /// Returns the input stream. @throws assert_error if the buffer is not open for reading.
  std::istream& in();

  /// Returns the output stream. @throws assert_error if the buffer is not open for writing.
  std::ostream& out();

  /// Hands the buffer back to its storage (which closes the underlying file or
  /// delivers the data); a second call does nothing. The buffer counts as closed
  /// even when this throws. A buffer read from must have been read to its end: it
  /// holds one object.
  /// @throws std::runtime_error "The buffer <name> holds <n> bytes after the object
  ///         loaded from its first <m> bytes" for bytes left unread.
  /// @throws whatever the storage's onBufferClose throws (such as a failed write).
  void close();

  /// Returns the buffer's name.
  const std::string& getName() const { return name; }

  /// Returns OPEN_IN, OPEN_OUT or CLOSED.
  Mode getMode() const { return mode; }

private:
  // Hands the buffer back to its storage, once.
  void release();

  Storage& storage;
  std::string name;
  std::shared_ptr<std::ostream> outStream;
  std::shared_ptr<std::istream> inStream;
  Mode mode;
};

} // namespace norvanta
