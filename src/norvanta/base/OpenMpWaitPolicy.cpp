#include "norvanta/base/OpenMpWaitPolicy.h"

#include <cstdlib>

// Defined by the library that the loader initialises first (src/openmp_policy/).
extern "C" int norvanta_openmp_wait_policy_chosen(void);

namespace norvanta {

namespace {

// Runs once the OpenMP runtime, a dependency of this library, has started and read its
// settings: the variable the start-up set for it is taken out again, so that programs
// this process starts get the environment the user gave.
struct ForgetChosenPolicy
{
  ForgetChosenPolicy()
  {
    if (norvanta_openmp_wait_policy_chosen() != 0)
      ::unsetenv("OMP_WAIT_POLICY");
  }
};
const ForgetChosenPolicy forgetChosenPolicy;

} // namespace

bool OpenMpWaitPolicy::chosenByLibrary() { return norvanta_openmp_wait_policy_chosen() != 0; }

} // namespace norvanta
