#pragma once

// The library's one door to the BLAS. No public header includes this file, so the
// BLAS headers stay inside math/ sources.

namespace norvanta::blas {

/// c = op(a) x b + beta c for column-major matrices op(a) (rows x inner), b (inner x cols,
/// leading dimension ldb) and c (rows x cols, ldc). op(a) is a (leading dimension lda)
/// or, with transposeA, the transpose of the inner x rows matrix a (leading dimension lda).
///
/// Outside an OpenMP parallel region the BLAS may use as many threads as OpenMP would
/// (capped by what the BLAS itself allows); inside one it is not called at all and a
/// plain loop computes the product on the calling thread, so the library never runs
/// BLAS threads on top of OpenMP threads. Tiny products also take the plain loop,
/// where the call would cost more than the arithmetic.
void gemm(int rows, int cols, int inner, const double* a, int lda, const double* b, int ldb,
          double beta, double* c, int ldc, bool transposeA = false);

/// Sets the BLAS up for gemmOnThisThread() from the threads of the parallel region that
/// the caller starts next. Call outside parallel regions.
void prepareForCallsFromParallelRegions();

/// As gemm(), on the calling thread only, also inside a parallel region: each thread of
/// a region multiplies its own blocks with the BLAS's single-threaded kernels. Requires
/// prepareForCallsFromParallelRegions() before the region.
void gemmOnThisThread(int rows, int cols, int inner, const double* a, int lda, const double* b,
                      int ldb, double beta, double* c, int ldc, bool transposeA = false);

/// The number of threads the BLAS would use for a product started on this thread now:
/// 1 inside an OpenMP parallel region. For tests.
int threadsForNextCall();

} // namespace norvanta::blas
