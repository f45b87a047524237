#pragma once

// Private to the latticpp sources: turns the interface library's failure
// reports into exceptions. Includes the header that cgo generates, which must
// not reach any public header; its functions are called through LATTIGO_FN,
// which loads the library at the first call.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "liblattigo_interface.h"
#include "norvanta/hebase/lattigo/latticpp/GoLibrary.h"

namespace latticpp::detail {

/// True in a process forked from the one that loaded the interface library.
bool inForkedChild() noexcept;

/// Throws std::runtime_error when called in a forked child: the Go runtime
/// keeps its threads only in the process that loaded it, so any call into it
/// from a forked child waits forever for threads that are not there.
void refuseInForkedChild();

/// Refuses, naming memory, unless the address space left holds the guard band that the
/// Go runtime may map during the next call (MemoryBudget::requireGuardBand): an
/// allocation that the runtime cannot make ends the process.
void requireGoGuardBand();

/// Every call into the interface library that may allocate goes through here: a
/// check against the guard band before it, so that whatever the counts before a piece of
/// work missed, the runtime never maps more between two checks than the band holds.
template <class F, class... Args>
auto call(F fn, Args... args)
{
  refuseInForkedChild();
  requireGoGuardBand();
  return fn(args...);
}

/// A call that reads or sets a field or a figure and allocates nothing worth a check
/// (the memory figures that the check itself reads among them).
template <class F, class... Args>
auto peek(F fn, Args... args)
{
  refuseInForkedChild();
  return fn(args...);
}

/// Throws std::runtime_error with the calling thread's last library message.
[[noreturn]] inline void throwLastError()
{
  char* message = LATTIGO_FN(lattigo_lastError)();
  std::string text = message != nullptr ? message : "lattigo interface call failed";
  std::free(message);
  throw std::runtime_error(text);
}

/// Checks the status of a call that returns no object.
inline void check(int status)
{
  if (status != 0)
    throwLastError();
}

/// Takes over a handle that a call returned; 0 means the call failed.
template <class H>
H own(uint64_t handle)
{
  if (handle == 0)
    throwLastError();
  return H(handle);
}

} // namespace latticpp::detail
