/*
 * Overrides the OpenMP thread count for a scope; the old count is read before the body replaces
 * it.
 */
#include "norvanta/base/OmpThreadCountGuard.h"

#include <omp.h>

namespace norvanta {

OmpThreadCountGuard::OmpThreadCountGuard(int numThreads) : saved(omp_get_max_threads())
{
  if (numThreads >= 1)
    omp_set_num_threads(numThreads);
}

OmpThreadCountGuard::~OmpThreadCountGuard() { omp_set_num_threads(saved); }

} // namespace norvanta
