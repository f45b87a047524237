// The plain random-mutation driver of a fuzz target, for any compiler: mutates the
// target's seeds and the inputs that still load for a given time. A short run of
// every target is a test; tests/fuzz/run_fuzz.sh makes long runs.
//
// usage: fuzz_<target> [seconds=3] [seed=1] [hang-seconds=0 (off)]
// Exits non-zero when a load throws something other than a std::exception, or
// takes longer than hang-seconds; the sanitizers, when built in, abort on memory
// errors.
//        fuzz_<target> seeds <folder>   writes every seed that loads, one a file
//        fuzz_<target> replay <folder>  loads every file of the folder; exits
//                                       non-zero unless each one loads
// With NORVANTA_FUZZ_STATE_DIR the same in both processes, what one process
// wrote replays in the other (see FuzzState.h). With NORVANTA_FUZZ_CURRENT each
// mutated input is written to that file before it is loaded, so that an input that
// kills the process (the kernel's out-of-memory killer, say) is left there; run
// under a memory limit (ulimit -v), an allocation refused by the limit is a finding.

#include "fuzz/FuzzTarget.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <random>

using namespace norvanta_fuzz;

namespace {

// One random mutation: bit flips, byte changes, cuts, insertions, deletions,
// interesting values over length or count fields (32 and 64 bits), and splices of
// other inputs from the pool.
std::string mutate(std::string b, std::mt19937_64& rng, const std::vector<std::string>& pool)
{
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    if (b.empty()) {
      b.push_back(static_cast<char>(rng()));
      continue;
    }
    const std::size_t pos = rng() % b.size();
    switch (rng() % 8) {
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
    case 4:
    case 5: {
      static const int64_t values[] = {0,         -1,        1,          2,
                                       0x7F,      0xFF,      0x7FFFFFFF, INT32_MIN,
                                       100000,    1 << 20,   1LL << 32,  INT64_MAX,
                                       INT64_MIN, 1LL << 40, 131072,     65536};
      const int64_t v = values[rng() % (sizeof(values) / sizeof(values[0]))];
      const int width = (rng() % 2) ? 4 : 8;
      for (int i = 0; i < width && pos + i < b.size(); ++i)
        b[pos + i] = static_cast<char>(v >> (8 * i));
      break;
    }
    case 6:
      b.erase(pos, 1 + rng() % 8);
      break;
    default: {
      const std::string& other = pool[rng() % pool.size()];
      if (other.empty())
        break;
      const std::size_t from = rng() % other.size();
      b.insert(pos, other.substr(from, 1 + rng() % 32));
    }
    }
  }
  return b;
}

// Writes the seeds that load into `dir`; 0 when at least one does.
int writeSeeds(const std::string& dir)
{
  std::filesystem::create_directories(dir);
  int written = 0;
  for (const std::string& s : theTarget().seeds()) {
    try {
      if (!theTarget().loadOne(s))
        continue;
    } catch (const std::exception&) {
      continue;
    }
    std::ofstream out(dir + "/seed-" + std::to_string(written++), std::ios::binary);
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
  std::cout << written << " seeds written to " << dir << std::endl;
  return written > 0 ? 0 : 1;
}

// Loads every file of `dir`; 0 when each one loads.
int replay(const std::string& dir)
{
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  int refused = 0;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      if (theTarget().loadOne(input))
        continue;
      std::cout << f << ": not loaded" << std::endl;
    } catch (const std::exception& e) {
      std::cout << f << ": " << e.what() << std::endl;
    }
    ++refused;
  }
  std::cout << files.size() - refused << " of " << files.size() << " inputs replayed" << std::endl;
  return refused == 0 && !files.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc == 3 && std::strcmp(argv[1], "seeds") == 0)
    return writeSeeds(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "replay") == 0)
    return replay(argv[2]);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const double hangSeconds = argc > 3 ? std::atof(argv[3]) : 0;
  std::mt19937_64 rng(seed);

  NullBuffer sink;
  std::streambuf* oldCerr = std::cerr.rdbuf(&sink);
  auto fail = [&](const std::string& what, uint64_t run) {
    std::cerr.rdbuf(oldCerr);
    std::cerr << what << " on run " << run << " (seed " << seed << ")" << std::endl;
    return 1;
  };

  FuzzTarget& target = theTarget();
  std::vector<std::string> pool = target.seeds();
  if (pool.empty())
    return fail("no seeds", 0);
  const size_t seedCount = pool.size();

  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0, loaded = 0;
  // Every seed first, unchanged. A seed may be refused (a registered class that
  // cannot be loaded still has its loader fuzzed), but a target none of whose seeds
  // loads fuzzes nothing but its first checks.
  uint64_t seedsLoaded = 0;
  for (const std::string& s : std::vector<std::string>(pool)) {
    try {
      seedsLoaded += target.loadOne(s) ? 1 : 0;
    } catch (const std::exception& e) {
      if (std::getenv("NORVANTA_FUZZ_VERBOSE"))
        std::cout << "seed " << runs << " (selector " << int(static_cast<unsigned char>(s[0]))
                  << ") refused: " << e.what() << std::endl;
    } catch (...) {
      return fail("non-standard exception", runs);
    }
    ++runs;
  }
  if (seedsLoaded == 0)
    return fail("no seed loads", runs);
  const char* current = std::getenv("NORVANTA_FUZZ_CURRENT");
  while (Clock::now() < end) {
    for (int i = 0; i < 100; ++i, ++runs) {
      const std::string input = mutate(pool[rng() % pool.size()], rng, pool);
      if (current != nullptr)
        std::ofstream(current, std::ios::binary | std::ios::trunc).write(input.data(),
                                                                         static_cast<std::streamsize>(input.size()));
      const auto start = Clock::now();
      try {
        if (target.loadOne(input)) {
          ++loaded;
          // Inputs that still load are good material for further mutation.
          if (pool.size() < seedCount + 256)
            pool.push_back(input);
        }
      } catch (const std::bad_alloc&) {
        return fail("an allocation the memory limit refused", runs);
      } catch (const std::exception&) {
      } catch (...) {
        return fail("non-standard exception", runs);
      }
      if (hangSeconds > 0 && Clock::now() - start > std::chrono::duration<double>(hangSeconds))
        return fail("a load took too long", runs);
    }
  }
  std::cerr.rdbuf(oldCerr);
  std::cout << argv[0] << ": " << seedsLoaded << " of " << seedCount << " seeds and " << loaded
            << " of " << runs - seedCount << " mutated inputs loaded, no failure" << std::endl;
  return 0;
}
