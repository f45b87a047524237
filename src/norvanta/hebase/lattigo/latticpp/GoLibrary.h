#pragma once

// Private to the lattigo backend: the interface library is loaded, and so the Go
// runtime started, at the first call that needs it, not when the backend loads.
// The runtime reserves about 1.2 GB of address space as it starts (its page
// allocator's indexes are sized for the whole 48-bit address space) and starts
// threads of its own: loaded with the module, it ended every import under an
// address-space limit of 1 GB ("failed to reserve page summary memory").

#include <cstdint>
#include <optional>
#include <string>

namespace latticpp::detail {

/// The address of the interface library's export `name`; the first call loads
/// the library, after the checks of goEnvironmentFault and goRuntimeAddressSpace,
/// and bounds the Go runtime's memory (boundMemory) from what is available then.
/// @throws std::runtime_error naming the setting when the environment holds a
///         GOGC or GOMEMLIMIT that the Go runtime cannot read; naming estimate
///         and limit when the runtime's address space does not fit; with the
///         loader's message when the library cannot be loaded or lacks `name`.
///         Nothing is loaded then, and a later call tries again.
void* goExport(const char* name);

/// True once the interface library is loaded (the Go runtime runs).
bool goRuntimeStarted() noexcept;

/// The sentence that refuses the environment's Go settings, or nothing when the
/// runtime reads them as the user meant. A GOMEMLIMIT that the runtime cannot
/// parse ends the process as the runtime starts; a GOGC that it cannot parse is
/// silently read as 100, which would also drop the library's own bound. Null
/// and empty values count as unset.
std::optional<std::string> goEnvironmentFault(const char* gogc, const char* gomemlimit);

/// The address space that starting the Go runtime reserves: its fixed indexes,
/// first heap arena and library image, and for each thread it starts (GOMAXPROCS
/// and a few of its own) a stack of stackBytes and, while glibc may make newArenas
/// more, an allocator arena.
uint64_t goRuntimeAddressSpace(int maxProcs, uint64_t stackBytes, int newArenas);

} // namespace latticpp::detail

/// The interface library's function `name`, with the type its header declares,
/// resolved on the first use at each place (see goExport for what it throws).
#define LATTIGO_FN(name)                                                                         \
  ([] {                                                                                          \
    static const auto fn =                                                                       \
        reinterpret_cast<decltype(&::name)>(::latticpp::detail::goExport(#name));                \
    return fn;                                                                                   \
  }())
