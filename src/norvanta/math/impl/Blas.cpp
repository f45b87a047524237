#include "norvanta/math/impl/Blas.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>

namespace norvanta::blas {

namespace {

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

int blasThreadsOutsideRegions()
{
  return std::max(1, std::min(omp_get_max_threads(), openblas_get_num_procs()));
}

} // namespace

int threadsForNextCall()
{
  return omp_in_parallel() ? 1 : blasThreadsOutsideRegions();
}

void gemm(int rows, int cols, int inner, const double* a, int lda, const double* b, int ldb,
          double beta, double* c, int ldc, bool transposeA)
{
  if (rows <= 0 || cols <= 0)
    return;
  const long long work = static_cast<long long>(rows) * cols * std::max(inner, 1);
  if (inner <= 0 || work <= SMALL_PRODUCT || omp_in_parallel()) {
    plainGemm(rows, cols, inner, a, lda, b, ldb, beta, c, ldc, transposeA);
    return;
  }
  // OpenBLAS keeps one process-wide thread count: set it for this call from OpenMP's,
  // so OMP_NUM_THREADS and omp_set_num_threads govern the BLAS as well.
  const int threads = blasThreadsOutsideRegions();
  if (openblas_get_num_threads() != threads)
    openblas_set_num_threads(threads);
  cblas_dgemm(CblasColMajor, transposeA ? CblasTrans : CblasNoTrans, CblasNoTrans, rows, cols, inner, 1.0, a, lda, b, ldb,
              beta, c, ldc);
}

void prepareForCallsFromParallelRegions()
{
  // One process-wide count: with 1, every call runs on its caller's thread, and the
  // BLAS's own workers stay idle instead of competing with OpenMP's.
  if (openblas_get_num_threads() != 1)
    openblas_set_num_threads(1);
}

void gemmOnThisThread(int rows, int cols, int inner, const double* a, int lda, const double* b,
                      int ldb, double beta, double* c, int ldc, bool transposeA)
{
  if (rows <= 0 || cols <= 0)
    return;
  const long long work = static_cast<long long>(rows) * cols * std::max(inner, 1);
  if (inner <= 0 || work <= SMALL_PRODUCT) {
    plainGemm(rows, cols, inner, a, lda, b, ldb, beta, c, ldc, transposeA);
    return;
  }
  cblas_dgemm(CblasColMajor, transposeA ? CblasTrans : CblasNoTrans, CblasNoTrans, rows, cols,
              inner, 1.0, a, lda, b, ldb, beta, c, ldc);
}

} // namespace norvanta::blas
