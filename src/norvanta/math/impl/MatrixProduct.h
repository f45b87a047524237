#pragma once

namespace norvanta {

/// c += a x b for column-major matrices a (rows x inner), b (inner x cols) and
/// c (rows x cols) whose consecutive elements lie stepA, stepB and stepC doubles apart
/// (1 for a plain matrix, the batch size when batch dimensions come first). Every
/// c(i, j) accumulates a(i, k) * b(k, j) over k ascending, so a c filled with zeros
/// receives the textbook sum in its textbook order.
void multiplyAccumulateColumnMajor(const double* a, long long stepA, const double* b,
                                   long long stepB, double* c, long long stepC, int rows,
                                   int inner, int cols);

} // namespace norvanta
