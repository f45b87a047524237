// Long-running random-mutation fuzzer of the saved-object loaders. Not part of the
// normal test run; build and run it with run_saveable_fuzz.sh (address and
// undefined-behaviour sanitizers on).
//
// usage: saveable_fuzz [seconds=300] [seed=1]
// Exits non-zero when a load takes longer than a second (a hang) or throws something
// other than a std::exception; the sanitizers abort on memory errors.

#include "hebase/utils/SaveableTestObjects.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

using namespace norvanta;
using namespace norvanta_test;

namespace {

std::string saved(const Saveable& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

std::string mutate(std::string b, std::mt19937_64& rng, const std::vector<std::string>& pool)
{
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    if (b.empty()) {
      b.push_back(static_cast<char>(rng()));
      continue;
    }
    const std::size_t pos = rng() % b.size();
    switch (rng() % 7) {
    case 0:
      b[pos] = static_cast<char>(b[pos] ^ (1 << (rng() % 8)));
      break;
    case 1:
      b[pos] = static_cast<char>(rng());
      break;
    case 2:
      b.resize(pos);
      break;
    case 3:
      b.insert(pos, 1 + rng() % 16, static_cast<char>(rng()));
      break;
    case 4: {
      // Interesting 32-bit values over a length or count field.
      static const int32_t values[] = {0, -1, 1, 0x7FFFFFFF, INT32_MIN, 100, 101, 10240, 100000};
      const int32_t v = values[rng() % (sizeof(values) / sizeof(values[0]))];
      for (int i = 0; i < 4 && pos + i < b.size(); ++i)
        b[pos + i] = static_cast<char>(v >> (8 * i));
      break;
    }
    case 5:
      b.erase(pos, 1 + rng() % 8);
      break;
    default: {
      // Splice in a piece of another saved form.
      const std::string& other = pool[rng() % pool.size()];
      const std::size_t from = rng() % other.size();
      b.insert(pos, other.substr(from, 1 + rng() % 32));
    }
    }
  }
  return b;
}

} // namespace

int main(int argc, char** argv)
{
  const double seconds = argc > 1 ? std::atof(argv[1]) : 300;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 rng(seed);

  TestObject a(-1), b(STAND_IN_CONTEXT_ID);
  a.text = "abc";
  a.values = {1, 2, 3};
  b.number = 1 << 20;
  TestStoredObject c;
  c.addPart("x");
  c.addPart(std::string(300, 'y'));
  std::vector<std::string> pool{saved(a), saved(b), saved(c), saved(TestStoredObject())};

  // The header reports go to std::cerr; keep the console readable.
  std::ostringstream sink;
  std::streambuf* oldCerr = std::cerr.rdbuf(sink.rdbuf());

  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0, loaded = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 1000; ++i, ++runs) {
      const std::string input = mutate(pool[rng() % pool.size()], rng, pool);
      const auto start = Clock::now();
      try {
        std::istringstream in(input);
        const bool ok = (runs % 2) ? Saveable::loadWithoutContext(in) != nullptr
                                   : Saveable::load(standInContext(), in) != nullptr;
        if (ok) {
          ++loaded;
          // Inputs that still load are good material for further mutation.
          if (pool.size() < 256)
            pool.push_back(input);
        }
      } catch (const std::exception&) {
      } catch (...) {
        std::cerr.rdbuf(oldCerr);
        std::cerr << "non-standard exception on run " << runs << std::endl;
        return 1;
      }
      if (Clock::now() - start > std::chrono::seconds(1)) {
        std::cerr.rdbuf(oldCerr);
        std::cerr << "a load took more than a second on run " << runs << std::endl;
        return 1;
      }
    }
    sink.str("");
  }
  std::cerr.rdbuf(oldCerr);
  std::cout << "saveable fuzz: " << runs << " inputs, " << loaded << " loaded, no failure"
            << std::endl;
  return 0;
}
