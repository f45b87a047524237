#pragma once

#include "norvanta/hebase/bootstrap/seal/FunctionalMatrix.h"

#include <complex>

namespace norvanta {

class SealBootstrapUtils;

/// Coefficient-to-slot matrix of CKKS: entry (r, c) is (1/N) zeta(c', -r') for
/// c' = c mod 2n below n, else (1/N) zeta(c' - n, r') (r' = r mod 2n).
class EncodingMatrix : public FunctionalMatrix
{
public:
  explicit EncodingMatrix(const SealBootstrapUtils& utils);
  std::complex<double> getter(int row, int col) override;

private:
  const SealBootstrapUtils& utils;
};

/// Slot-to-coefficient matrix of complex data: zeta(r, c mod 2n) for r mod 2n below n.
class DecodingMatrix : public FunctionalMatrix
{
public:
  explicit DecodingMatrix(const SealBootstrapUtils& utils);
  /// @throws std::runtime_error "decoding matrix is not defined below the first half"
  ///         for r mod 2n >= n.
  std::complex<double> getter(int row, int col) override;

private:
  const SealBootstrapUtils& utils;
};

/// Slot-to-coefficient matrix of real data: 1 in column 0, else zeta(r, c) - i zeta(r, n - c).
class DecodingRealsMatrix : public FunctionalMatrix
{
public:
  explicit DecodingRealsMatrix(const SealBootstrapUtils& utils);
  /// @throws std::runtime_error "decoding reals matrix is not defined beyond the first
  ///         quarter" for a row or column of n or more.
  std::complex<double> getter(int row, int col) override;

private:
  const SealBootstrapUtils& utils;
};

} // namespace norvanta
