#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace norvanta {

/// The key of the sign accuracy table: gRep applications of g, fRep of f, and
/// the input resolution (the smallest magnitude considered is 2^-bits).
struct SignParams
{
  int32_t gRep;
  int32_t fRep;
  int32_t bits;

  bool operator==(const SignParams& o) const
  {
    return gRep == o.gRep && fRep == o.fRep && bits == o.bits;
  }
};

struct SignParamsHash
{
  size_t operator()(const SignParams& p) const
  {
    return static_cast<size_t>(static_cast<int64_t>(p.gRep ^ p.fRep ^ p.bits));
  }
};

/// Chooses the cheapest numbers of giant and baby sign steps that reach a
/// required accuracy, by simulating the composition in double precision. The
/// table of worst errors depends on constants only: it is computed once per
/// process, on first use (thread-safe), and shared by every optimiser.
class SignOptimizer
{
public:
  using Table = std::unordered_map<SignParams, double, SignParamsHash>;

  /// g(x) = (4589x - 16577x^3 + 25614x^5 - 12860x^7) / 1024.
  static double gPoly(double x);
  /// f(x) = (35x - 35x^3 + 21x^5 - 5x^7) / 16.
  static double fPoly(double x);
  /// g applied gRep times, then f fRep times.
  static double sign(double x, int gRep, int fRep);
  /// The worst |1 - sign(x)| over numSamples points of [2^-bits, 1]; 999999999 on NaN.
  /// @throws std::invalid_argument when numSamples is not positive.
  static double calculateSignMaxErr(const SignParams& params, int numSamples);

  /// Makes the shared table available to this optimiser (computing it when no
  /// optimiser has yet).
  void calculateSignAccuracyTable() const;

  /// The split of the smallest total 1 .. 19 whose error is below maxErr, or -1 in both.
  /// @throws assert_error for bits outside 1 .. 30.
  void optimizeGRepFRepForSign(int& gRep, int& fRep, int bits, double maxErr) const;

  /// The table, once calculated (null before).
  const Table* getSignAccuracyTable() const { return signAccuracyTable.load(); }

  SignOptimizer() = default;
  SignOptimizer(const SignOptimizer& other) : signAccuracyTable(other.signAccuracyTable.load()) {}
  SignOptimizer& operator=(const SignOptimizer& other)
  {
    signAccuracyTable = other.signAccuracyTable.load();
    return *this;
  }

private:
  // Set once, to the process-wide table; atomic so that const callers on
  // several threads may make it available concurrently.
  mutable std::atomic<const Table*> signAccuracyTable{nullptr};
};

} // namespace norvanta
