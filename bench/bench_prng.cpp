// Throughput of the seeded byte stream: the generator behind PseudoRandomGenerator
// (SEAL's when it is in the build), the library's own BLAKE2xb stream, and, as a
// non-cryptographic reference, std::mt19937 filling the same bytes.
#include "norvanta/base/Blake2xbStream.h"
#include "norvanta/base/PseudoRandomGenerator.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <vector>

using namespace norvanta;

namespace {

// Runs f once and returns the elapsed time on the monotonic clock. There is no warm-up or
// repetition, so f itself has to do enough work for a steady figure.
template <typename F>
double seconds(F f)
{
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
  // 64 << 20 is 67108864 bytes, an exact multiple of the 65536-byte chunk, so each loop below
  // makes 1024 passes and fills exactly total bytes.
  const size_t total = size_t(64) << 20;
  const size_t chunk = 1 << 16;
  std::vector<uint8_t> buf(chunk);
  const double mb = total / 1e6;

  PseudoRandomGenerator prng({1, 2, 3});
  const double tPrng = seconds([&] {
    for (size_t done = 0; done < total; done += chunk)
      prng.generate(buf.data(), chunk);
  });
  Blake2xbStream own({1, 2, 3, 0, 0, 0, 0, 0});
  const double tOwn = seconds([&] {
    for (size_t done = 0; done < total; done += chunk)
      own.generate(buf.data(), chunk);
  });
  std::mt19937 mt(1);
  const double tMt = seconds([&] {
    // One 32-bit draw fills four bytes; chunk is a multiple of 4, so the last copy ends at the end
    // of buf.
    for (size_t done = 0; done < total; done += chunk)
      for (size_t i = 0; i < chunk; i += 4) {
        uint32_t r = mt();
        std::memcpy(buf.data() + i, &r, 4);
      }
  });
  // The volatile read gives the final contents of buf an observable use.
  volatile uint8_t sink = buf[0];
  (void)sink;

  std::cout << "seeded byte stream, " << mb << " MB in chunks of " << chunk << " bytes\n";
  std::cout << "  PseudoRandomGenerator (" << (PseudoRandomGenerator::usesSeal() ? "SEAL" : "own")
            << "): " << mb / tPrng << " MB/s\n";
  std::cout << "  own BLAKE2xb stream over libb2:   " << mb / tOwn << " MB/s\n";
  std::cout << "  reference, std::mt19937:          " << mb / tMt << " MB/s\n";
  // Both times cover the same number of bytes, so this quotient equals the throughput ratio: above
  // 1 means PseudoRandomGenerator is the faster.
  std::cout << "  ratio PseudoRandomGenerator / own stream: " << tOwn / tPrng << "\n";
  return 0;
}
