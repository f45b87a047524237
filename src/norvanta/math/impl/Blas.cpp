#include "norvanta/math/impl/Blas.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/Warnings.h"

#include <cblas.h>
#include <dlfcn.h>
#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

namespace norvanta::blas {

namespace {

// OpenBLAS is loaded at the first product that wants it, not with the library: as it
// loads it starts a thread per core, each reserving a 128 MB buffer and a stack, which
// took 1 GB of address space at every import, and all of an address-space limit of 1 GB.
struct Library
{
  decltype(&cblas_dgemm) dgemm = nullptr;
  decltype(&openblas_get_num_procs) numProcs = nullptr;
  decltype(&openblas_get_num_threads) getThreads = nullptr;
  decltype(&openblas_set_num_threads) setThreads = nullptr;
  // The threads OpenBLAS started as it loaded. Asked for more, it starts them without
  // checking that they started: under an address-space limit a product then waits
  // forever, at full speed, for a thread that is not there, and so does its shutdown
  // at exit. The library never asks for more.
  int poolThreads = 1;
};

// What each of OpenBLAS's threads reserves for its blocks: BUFFER_SIZE of its x86-64
// builds.
constexpr uint64_t OPENBLAS_BUFFER_BYTES = uint64_t(128) << 20;

// A positive whole number, as OpenBLAS reads a thread count; 0 otherwise.
int threadCount(const char* text)
{
  if (text == nullptr || *text == '\0')
    return 0;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return *end == '\0' && n > 0 && n <= 1 << 16 ? static_cast<int>(n) : 0;
}

// The threads OpenBLAS starts as it loads, from the first of its variables that is set.
// One it cannot read it takes as unset, without a word: say so here.
int threadsAtLoad()
{
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
      continue;
    if (const int n = threadCount(text))
      return n;
    if (std::string(name) != "OMP_NUM_THREADS") // OpenMP names its own
      warn(WarningKind::PERFORMANCE, "OpenBLAS",
           std::string("The environment's ") + name + "=\"" + text +
               "\" is not a number of threads that OpenBLAS reads; it starts one thread per "
               "core instead.");
  }
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<int>(cores) : 1;
}

template <class F>
F symbol(void* library, const char* name)
{
  if (void* address = ::dlsym(library, name))
    return reinterpret_cast<F>(address);
  throw std::runtime_error(std::string("OpenBLAS (") + NORVANTA_BLAS_LIBRARY + ") has no " + name);
}

Library withoutBlas(const std::exception& why)
{
  warn(WarningKind::PERFORMANCE, "OpenBLAS",
       std::string(why.what()) + " Matrix products run without it, in a plain loop.");
  return Library();
}

Library load()
{
  const int threads = threadsAtLoad();
  try {
    // Reserved as it loads, and never given back: refused where it does not fit.
    MemoryBudget::require("The " + std::to_string(threads) + " threads of OpenBLAS", 0,
                          threads * OPENBLAS_BUFFER_BYTES + (threads - 1) * MemoryBudget::defaultThreadStackBytes());
    void* library = ::dlopen(NORVANTA_BLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      throw std::runtime_error(std::string("OpenBLAS could not be loaded: ") +
                               (why != nullptr ? why : NORVANTA_BLAS_LIBRARY));
    }
    Library res;
    res.dgemm = symbol<decltype(res.dgemm)>(library, "cblas_dgemm");
    res.numProcs = symbol<decltype(res.numProcs)>(library, "openblas_get_num_procs");
    res.getThreads = symbol<decltype(res.getThreads)>(library, "openblas_get_num_threads");
    res.setThreads = symbol<decltype(res.setThreads)>(library, "openblas_set_num_threads");
    res.poolThreads = std::max(1, res.getThreads());
    return res;
  } catch (const NotEnoughMemory& e) {
    return withoutBlas(e);
  } catch (const std::runtime_error& e) {
    return withoutBlas(e);
  }
}

// The BLAS, loaded on first use; null functions when it does not fit or cannot be
// loaded, and the products take the plain loop.
const Library& library()
{
  static std::once_flag once;
  static Library loaded;
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

// Below this many multiply-adds the loop beats the call.
constexpr long long SMALL_PRODUCT = 512;

void plainGemm(int rows, int cols, int inner, const double* a, int lda, const double* b,
               int ldb, double beta, double* c, int ldc, bool transposeA)
{
  if (transposeA) {
    for (int j = 0; j < cols; ++j)
      for (int i = 0; i < rows; ++i) {
        const double* ai = a + static_cast<long long>(lda) * i;
        const double* bj = b + static_cast<long long>(ldb) * j;
        double s = 0;
        for (int k = 0; k < inner; ++k)
          s += ai[k] * bj[k];
        double& cij = c[i + static_cast<long long>(ldc) * j];
        cij = (beta == 0.0 ? 0.0 : beta * cij) + s;
      }
    return;
  }
  for (int j = 0; j < cols; ++j) {
    double* cj = c + static_cast<long long>(ldc) * j;
    if (beta == 0.0)
      std::fill(cj, cj + rows, 0.0);
    else if (beta != 1.0)
      for (int i = 0; i < rows; ++i)
        cj[i] *= beta;
    for (int k = 0; k < inner; ++k) {
      const double bkj = b[k + static_cast<long long>(ldb) * j];
      const double* ak = a + static_cast<long long>(lda) * k;
      for (int i = 0; i < rows; ++i)
        cj[i] += ak[i] * bkj;
    }
  }
}

int blasThreadsOutsideRegions(const Library& blas)
{
  const int procs = blas.numProcs != nullptr ? std::min(blas.numProcs(), blas.poolThreads)
                                              : omp_get_num_procs();
  return std::max(1, std::min(omp_get_max_threads(), procs));
}

} // namespace

int threadsForNextCall()
{
  return omp_in_parallel() ? 1 : blasThreadsOutsideRegions(library());
}

void gemm(int rows, int cols, int inner, const double* a, int lda, const double* b, int ldb,
          double beta, double* c, int ldc, bool transposeA)
{
  if (rows <= 0 || cols <= 0)
    return;
  const long long work = static_cast<long long>(rows) * cols * std::max(inner, 1);
  const Library& blas =
      inner <= 0 || work <= SMALL_PRODUCT || omp_in_parallel() ? Library() : library();
  if (blas.dgemm == nullptr) {
    plainGemm(rows, cols, inner, a, lda, b, ldb, beta, c, ldc, transposeA);
    return;
  }
  // OpenBLAS keeps one process-wide thread count: set it for this call from OpenMP's,
  // so OMP_NUM_THREADS and omp_set_num_threads govern the BLAS as well.
  const int threads = blasThreadsOutsideRegions(blas);
  if (blas.getThreads() != threads)
    blas.setThreads(threads);
  blas.dgemm(CblasColMajor, transposeA ? CblasTrans : CblasNoTrans, CblasNoTrans, rows, cols, inner, 1.0, a, lda, b, ldb,
              beta, c, ldc);
}

void prepareForCallsFromParallelRegions()
{
  // One process-wide count: with 1, every call runs on its caller's thread, and the
  // BLAS's own workers stay idle instead of competing with OpenMP's.
  const Library& blas = library();
  if (blas.dgemm != nullptr && blas.getThreads() != 1)
    blas.setThreads(1);
}

void gemmOnThisThread(int rows, int cols, int inner, const double* a, int lda, const double* b,
                      int ldb, double beta, double* c, int ldc, bool transposeA)
{
  if (rows <= 0 || cols <= 0)
    return;
  const long long work = static_cast<long long>(rows) * cols * std::max(inner, 1);
  const Library& blas = inner <= 0 || work <= SMALL_PRODUCT ? Library() : library();
  if (blas.dgemm == nullptr) {
    plainGemm(rows, cols, inner, a, lda, b, ldb, beta, c, ldc, transposeA);
    return;
  }
  blas.dgemm(CblasColMajor, transposeA ? CblasTrans : CblasNoTrans, CblasNoTrans, rows, cols,
              inner, 1.0, a, lda, b, ldb, beta, c, ldc);
}

} // namespace norvanta::blas
