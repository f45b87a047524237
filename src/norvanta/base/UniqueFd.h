#pragma once

// Header-only: the HDF5 reader program includes it without linking the library.

#include <unistd.h>

namespace norvanta {

/// Owns a file descriptor and closes it on every way out of its scope. Moves, never
/// copies.
class UniqueFd
{
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept
  {
    if (this != &o)
      reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }

  /// Gives up ownership: the caller closes what is returned.
  int release()
  {
    const int old = fd;
    fd = -1;
    return old;
  }

  /// Closes the descriptor held, if any, and holds the given one.
  void reset(int other = -1)
  {
    if (fd >= 0)
      ::close(fd);
    fd = other;
  }

private:
  int fd = -1;
};

} // namespace norvanta
