#pragma once

// Internal to the SEAL backend: includes SEAL and Boost.Multiprecision.

#include <seal/seal.h>

#include <boost/multiprecision/cpp_int.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace norvanta {

/// The helpers of a SEAL plaintext's detailed print: residue rows, their
/// coefficient form and the coefficients rebuilt by the Chinese remainder theorem.
class SealCkksDiagnostics
{
public:
  /// Per coefficient, its k residues in coefficient form (k the primes of the
  /// plaintext's level).
  /// @throws std::invalid_argument if the plaintext's level is not of `context`.
  static std::vector<std::vector<uint64_t>> getCoefsCRT(const seal::SEALContext& context,
                                                        seal::Plaintext plaintext);

  /// The plaintext's k x N words in coefficient form, each in [0, q_j).
  /// @throws std::invalid_argument if the plaintext's level is not of `context`.
  static std::shared_ptr<uint64_t[]> toCoefficientForm(const seal::SEALContext& context,
                                                       const seal::Plaintext& plaintext,
                                                       int& n, int& k);

  /// The centred integer with the given residues modulo the first residues.size()
  /// moduli.
  static boost::multiprecision::cpp_int crt(const std::vector<uint64_t>& residues,
                                            const std::vector<uint64_t>& moduli);

  /// g = gcd(a, b) and a x + b y = g.
  static void gcd_extended(const boost::multiprecision::cpp_int& a,
                           const boost::multiprecision::cpp_int& b,
                           boost::multiprecision::cpp_int& g, boost::multiprecision::cpp_int& x,
                           boost::multiprecision::cpp_int& y);

  /// A copy of the first count words.
  /// @throws std::invalid_argument for a negative count.
  static std::shared_ptr<uint64_t[]> getLongArray(const uint64_t* source, int count);

  /// The rows of one k x N array, shortened by the print options.
  static void debugPrintArray(const std::shared_ptr<uint64_t[]>& array, int n, int k,
                              std::ostream& out);

  /// Whether every row holds one repeated word.
  static bool equalCoefs(const std::shared_ptr<uint64_t[]>& array, int n, int k);

  /// Whether every word but the first of each row is zero.
  static bool constCoefs(const std::shared_ptr<uint64_t[]>& array, int n, int k);

  /// Whether index i of n is printed under the shortening rule with t leading
  /// elements (-1: all); sets `colon` when the ":" line comes before it.
  static bool isPrinted(int i, int n, int t, bool& colon);
};

} // namespace norvanta
