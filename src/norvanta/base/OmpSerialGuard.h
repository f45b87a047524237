#pragma once

namespace norvanta {

/// Runs every OpenMP parallel region that the calling thread starts on that thread alone
/// for the lifetime of the guard, whatever thread count the region asks for: a library
/// that names its own count in each region (OpenFHE takes it from OMP_NUM_THREADS as it
/// loads) included, which a thread count (OmpThreadCountGuard) does not reach. Restores
/// the setting it found (OpenMP's max-active-levels) when it ends, also by an exception.
class OmpSerialGuard
{
public:
  OmpSerialGuard();
  ~OmpSerialGuard();

  OmpSerialGuard(const OmpSerialGuard&) = delete;
  OmpSerialGuard& operator=(const OmpSerialGuard&) = delete;

private:
  int savedLevels;
};

} // namespace norvanta
