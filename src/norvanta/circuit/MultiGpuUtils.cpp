#include "norvanta/circuit/MultiGpuUtils.h"

#include "norvanta/base/Directories.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <omp.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace norvanta {
namespace circuit {

namespace {

std::string handOverFile(const char* name, int i)
{
  return getOutputDir(true) + "/" + name + std::to_string(i) + ".bin";
}

} // namespace

bool MultiGpuUtils::forkAndWaitForChild()
{
  // Buffered output would otherwise be written twice, once by each process.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("Failed to fork");
  if (pid == 0)
    return true;
  int status = 0;
  pid_t r;
  do
    r = ::waitpid(pid, &status, 0);
  while (r == -1 && errno == EINTR);
  if (r == -1)
    throw std::runtime_error("Internal error after fork");
  if (status != 0)
    throw std::runtime_error("Error in child process");
  return false;
}

void MultiGpuUtils::prepareChild()
{
  // Only the forking thread lives on in the child; the OpenMP pool of the parent is
  // gone, so the child starts with a pool of one.
  omp_set_num_threads(1);
}

void MultiGpuUtils::endChild(int status) noexcept
{
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

std::string MultiGpuUtils::getContextFileName(int i) { return handOverFile("tmp_context_", i); }
std::string MultiGpuUtils::getConstantsFileName(int i) { return handOverFile("tmp_constants_", i); }
std::string MultiGpuUtils::getInputFileName(int i) { return handOverFile("tmp_input_", i); }
std::string MultiGpuUtils::getSecretKeyFileName(int i) { return handOverFile("tmp_secret_key_", i); }

} // namespace circuit
} // namespace norvanta
