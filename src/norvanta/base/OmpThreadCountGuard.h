#pragma once

namespace norvanta {

/// Sets the process-wide OpenMP thread count for the lifetime of the guard and
/// restores the count found on construction when the guard is destroyed, also when
/// the scope is left by an exception.
class OmpThreadCountGuard
{
public:
  /// Saves omp_get_max_threads(); with numThreads >= 1 sets that count, otherwise
  /// leaves the count as it is (the guard then only restores it).
  explicit OmpThreadCountGuard(int numThreads = -1);
  ~OmpThreadCountGuard();

  OmpThreadCountGuard(const OmpThreadCountGuard&) = delete;
  OmpThreadCountGuard& operator=(const OmpThreadCountGuard&) = delete;

  /// The thread count saved on construction.
  int getSavedNumThreads() const { return saved; }

private:
  int saved;
};

} // namespace norvanta
