// The C++ side of bench_tile_tensor_vector_python.py: a vector of ciphertext tile
// tensors built from 1,000 tensors and then extended by the same 1,000, as copies,
// timed in C++ so that the Python script can print its own list calls beside them.
// Prints one line per operation: name and median seconds.
// Usage: bench_tile_tensor_vector_calls REPS
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace norvanta;

int main(int argc, char** argv)
{
  const int reps = argc > 1 ? std::atoi(argv[1]) : 11;
  const int count = 1000;
  omp_set_num_threads(1);
  MockupContext he;
  he.init(HeConfigRequirement::insecure(32, 3, 30, 10));
  TTEncoder enc(he);
  DoubleTensor v({4, 8});
  v.setVal(0.5);
  // The tensors live apart, as the Python objects of a list do.
  std::vector<std::unique_ptr<CTileTensor>> sources;
  for (int i = 0; i < count; ++i) {
    sources.push_back(std::make_unique<CTileTensor>(he));
    enc.encodeEncrypt(*sources.back(), TTShape({4, 8}), v);
  }
  std::vector<CTileTensor> list;
  {
    std::vector<double> t;
    for (int r = 0; r <= reps; ++r) {
      auto begin = std::chrono::steady_clock::now();
      std::vector<CTileTensor> fresh;
      fresh.reserve(count);
      for (const auto& src : sources)
        fresh.push_back(*src);
      auto end = std::chrono::steady_clock::now();
      if (r > 0) // the first round warms up
        t.push_back(std::chrono::duration<double>(end - begin).count());
      list = std::move(fresh); // the old list is destroyed outside the timing
    }
    std::sort(t.begin(), t.end());
    std::printf("construct %.9g\n", t[t.size() / 2]);
  }
  // Extending a fresh copy of the list each time; only the extension is timed.
  std::vector<double> t;
  for (int r = 0; r <= reps; ++r) {
    std::vector<CTileTensor> l = list;
    auto begin = std::chrono::steady_clock::now();
    l.reserve(l.size() + count);
    for (const auto& src : sources)
      l.push_back(*src);
    if (r > 0) // the first round warms up
      t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(t.begin(), t.end());
  std::printf("extend %.9g\n", t[t.size() / 2]);
  return 0;
}
