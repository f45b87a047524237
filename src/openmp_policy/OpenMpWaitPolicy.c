/* Chooses OpenMP's passive wait policy for a process that uses the library and has set
 * none, before the OpenMP runtime starts.
 *
 * The runtime reads OMP_WAIT_POLICY once, as it loads. Without it, a worker that ends a
 * parallel region spins for some milliseconds waiting for the next one: OpenFHE opens a
 * region for every loop over its primes, so its workers spin through all the serial
 * work between them, which tripled the CPU time of a prediction at two threads and
 * stretches its wall time on a busy machine. This library is linked with initfirst, so
 * the dynamic loader runs its initialiser before that of any other object it loads with
 * it, the OpenMP runtime's included: as Python's import of the module loads them. The
 * core library takes the variable out of the environment again once the runtime has
 * read it (OpenMpWaitPolicy.cpp), so that child processes see the environment the user
 * gave.
 *
 * A program linked with the library loads it as it starts, and there it runs before the
 * C library has taken up the environment (environ is still null), which would drop a
 * variable set now: the library sets nothing then, and such a program chooses its policy
 * itself (the test programs start themselves again with it, tests/base/PassiveOpenMp.h).
 *
 * The policy is left alone where the user chose one (OMP_WAIT_POLICY, or libgomp's
 * GOMP_SPINCOUNT). A runtime that another module loaded before the library has read its
 * settings already and keeps them: the runtime offers no way to tell that from here (a
 * runtime mapped in the same load as this library is not started yet, but is found
 * loaded all the same). C, not C++: it runs before the C++ runtime is set up. */

#include <stdlib.h>

extern char** environ;

static int chosen = 0;

/* 1 when this library set OMP_WAIT_POLICY to passive for the runtime's start-up, else 0. */
__attribute__((visibility("default"))) int norvanta_openmp_wait_policy_chosen(void)
{
  return chosen;
}

__attribute__((constructor)) static void choose_passive_wait_policy(void)
{
  if (environ == NULL || getenv("OMP_WAIT_POLICY") != NULL || getenv("GOMP_SPINCOUNT") != NULL)
    return;
  if (setenv("OMP_WAIT_POLICY", "passive", 0) == 0)
    chosen = 1;
}
