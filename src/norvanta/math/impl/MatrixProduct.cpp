#include "norvanta/math/impl/MatrixProduct.h"

namespace norvanta {

void multiplyAccumulateColumnMajor(const double* a, long long stepA, const double* b,
                                   long long stepB, double* c, long long stepC, int rows,
                                   int inner, int cols)
{
  // Column by column, so that the innermost loop runs down a column of a and of c.
  for (int j = 0; j < cols; ++j) {
    double* cj = c + stepC * rows * j;
    for (int k = 0; k < inner; ++k) {
      const double bkj = b[stepB * (k + static_cast<long long>(inner) * j)];
      const double* ak = a + stepA * rows * k;
      if (stepA == 1 && stepC == 1) {
        for (int i = 0; i < rows; ++i)
          cj[i] += ak[i] * bkj;
      } else {
        for (int i = 0; i < rows; ++i)
          cj[stepC * i] += ak[stepA * i] * bkj;
      }
    }
  }
}

} // namespace norvanta
