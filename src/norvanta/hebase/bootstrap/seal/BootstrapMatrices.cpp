/*
 * Computes the entries of the bootstrapping transforms on demand from the zeta values of
 * SealBootstrapUtils, instead of storing them. The matrices keep a reference to that object, which
 * must outlive them.
 */
#include "norvanta/hebase/bootstrap/seal/BootstrapMatrices.h"

#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include <stdexcept>

namespace norvanta {

EncodingMatrix::EncodingMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.numSlots), utils(utils)
{
}

std::complex<double> EncodingMatrix::getter(int r, int c)
{
  const int n = utils.numSlots;
  // Indices wrap modulo 2n, and the two column halves differ in the sign of the second argument:
  // for n = 4, column 1 uses zeta(1, -r1) and column 5 uses zeta(1, r1).
  int c1 = c % (2 * n);
  int r1 = r % (2 * n);
  if (c1 < n)
    return utils.encodingMatrixFactor * utils.zeta(c1, -r1);
  return utils.encodingMatrixFactor * utils.zeta(c1 - n, r1);
}

DecodingMatrix::DecodingMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.numSlots), utils(utils)
{
}

std::complex<double> DecodingMatrix::getter(int r, int c)
{
  const int n = utils.numSlots;
  int r1 = r % (2 * n);
  if (r1 < n)
    return utils.zeta(r1, c % (2 * n));
  throw std::runtime_error("decoding matrix is not defined below the first half");
}

DecodingRealsMatrix::DecodingRealsMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.numSlots), utils(utils)
{
}

std::complex<double> DecodingRealsMatrix::getter(int r, int c)
{
  const int n = utils.numSlots;
  // Indices are not wrapped here, so a column of n or more throws.
  if (std::max(r, c) < n) {
    if (c == 0)
      return 1.0;
    // X^c - X^(N-c) = X^c + X^-c: the symmetric completion of real coefficients.
    return utils.zeta(r, c) + utils.zeta(r, -c);
  }
  throw std::runtime_error("decoding reals matrix is not defined beyond the first quarter");
}

} // namespace norvanta
