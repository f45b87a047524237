// The library's one measure of available memory, for Python callers and for the
// test suites, which skip on it: a copy in Python would drift from what the
// library's own checks read.

#include "PyBindings.h"
#include "PyFileName.h"

#include "norvanta/base/MemoryBudget.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

namespace py = pybind11;

namespace norvanta::python {

// Calling available_memory() with no arguments measures this process. Each argument replaces a
// single source, so a test can fake one figure and leave the others real.
void bindMemoryBudget(py::module_& m)
{
  m.def(
      "available_memory",
      [](std::optional<FileName> meminfo, std::optional<FileName> selfCgroup,
         std::optional<FileName> cgroupRoot, std::optional<FileName> selfStatus,
         std::optional<uint64_t> addressSpaceLimit, std::optional<uint64_t> threadReservation) {
        // A new Sources starts out with the library's own defaults, and the lines below overwrite
        // only what the caller gave.
        MemoryBudget::Sources sources;
        // The test asks whether an argument was given, not what it holds. Assigning without it
        // would need a path even for None, and the default would be lost.
        if (meminfo)
          sources.meminfo = meminfo->path;
        if (selfCgroup)
          sources.selfCgroup = selfCgroup->path;
        if (cgroupRoot)
          sources.cgroupRoot = cgroupRoot->path;
        if (selfStatus)
          sources.selfStatus = selfStatus->path;
        // The two sizes are optional in Sources as well, so None is passed on as it is. A 0 is not
        // the same as None: it is a given size of 0 bytes. A negative int never gets here, since
        // it does not convert to uint64_t.
        sources.addressSpaceLimit = addressSpaceLimit;
        sources.threadReservation = threadReservation;
        const AvailableMemory have = MemoryBudget::available(sources);
        // Both arms are wrapped in py::object because the conditional operator needs one common
        // type, and an int and None have different ones. The words in limit are returned even when
        // the figure is None, so the caller can still see what could not be read.
        return py::make_tuple(have.known() ? py::object(py::int_(have.bytes)) : py::object(py::none()),
                              have.limit);
      },
      py::kw_only(), py::arg("meminfo") = py::none(), py::arg("self_cgroup") = py::none(),
      py::arg("cgroup_root") = py::none(), py::arg("self_status") = py::none(),
      py::arg("address_space_limit") = py::none(), py::arg("thread_reservation") = py::none(),
      R"(The memory this process may still take, as every memory check of the library
reads it: the lowest of the machine's MemAvailable, the memory cgroup's limit less its
usage (every ancestor counted) and the address-space limit (``ulimit -v``) less the
process's size and the stacks of the threads it may still start.

The keyword arguments point the reads elsewhere, for tests: meminfo (by default
/proc/meminfo), self_cgroup (/proc/self/cgroup), cgroup_root (/sys/fs/cgroup),
self_status (/proc/self/status), address_space_limit (bytes; the process's own
RLIMIT_AS) and thread_reservation (bytes; the stacks of the threads it may still
start).

:return: (bytes, limit): the bytes, None when no figure could be read, and which limit
    applied, in words ("the machine's MemAvailable", ...), naming any cgroup file that
    could not be read.
:rtype: tuple
:raises TypeError: when a path is not a str or a size not an int of 0 or more.

A file that cannot be read raises nothing: its figure counts as unknown, and the limit's
words name the file.)");
}

} // namespace norvanta::python
