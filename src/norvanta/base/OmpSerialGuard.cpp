#include "norvanta/base/OmpSerialGuard.h"

#include <omp.h>

namespace norvanta {

// No level may be active: every region gets a team of one thread.
OmpSerialGuard::OmpSerialGuard() : savedLevels(omp_get_max_active_levels())
{
  omp_set_max_active_levels(0);
}

OmpSerialGuard::~OmpSerialGuard() { omp_set_max_active_levels(savedLevels); }

} // namespace norvanta
