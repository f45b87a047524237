// Throughput of the binary primitives on large vectors, beside the limit: copying the
// same bytes with memcpy.
#include "norvanta/base/BinIoUtils.h"

#include "BenchUtils.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>

using namespace norvanta;
using bench::seconds;

// Serializes one vector into a string, then times reading it back and copying its bytes; the write
// must come first because both later steps take their input from that string.
int main()
{
  const int n = 1 << 22;
  const int reps = 10;
  std::vector<std::complex<double>> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = {i * 0.5, -i * 0.25};
  // The product is computed in size_t: 4194304 elements of 16 bytes give 67.108864 decimal MB.
  const double mb = n * sizeof(std::complex<double>) / 1e6;

  std::string stored;
  const double tWrite = seconds(
      [&] {
        std::ostringstream out;
        BinIoUtils::writeComplexVector(out, v);
        // The timed write includes building the stream and copying its contents out.
        stored = out.str();
      },
      reps);
  // Volatile, so the additions that use each result cannot be optimized away.
  volatile std::size_t sink = 0;
  const double tRead = seconds(
      [&] {
        std::istringstream in(stored);
        sink = sink + BinIoUtils::readComplexVector(in, n).size();
      },
      reps);
  std::vector<std::complex<double>> copy(n);
  const double tCopy = seconds(
      [&] {
        // Starts 4 bytes in, so the string must hold at least 4 + 16n bytes.
        std::memcpy(copy.data(), stored.data() + 4, n * sizeof(std::complex<double>));
        sink = sink + copy.size();
      },
      reps);

  std::cout << "complex vector of " << n << " elements (" << mb << " MB)\n";
  std::cout << "  writeComplexVector to a string stream: " << mb / tWrite << " MB/s\n";
  std::cout << "  readComplexVector from a string stream: " << mb / tRead << " MB/s\n";
  std::cout << "  reference, memcpy of the same bytes:    " << mb / tCopy << " MB/s\n";
  std::cout << "  read / memcpy time ratio: " << tRead / tCopy << std::endl;
  return 0;
}
