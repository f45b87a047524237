/*
 * Produces byte streams from a seed through one of two Impl classes, picked at build time by
 * NORVANTA_HAVE_SEAL. Both constructors bring their input to a Seed of eight 64-bit words and hand
 * it to an Impl. Both generate() forms draw from that Impl, so mixed calls advance one stream.
 * systemRandomBytes() leaves the stream alone and asks SEAL or the kernel; the default constructor
 * takes its seed from there.
 */
#include "norvanta/base/PseudoRandomGenerator.h"

#include "norvanta/base/Blake2xbStream.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef NORVANTA_HAVE_SEAL
#include <seal/randomgen.h>
#else
#include <sys/random.h>
#endif

namespace norvanta {

using Seed = std::array<uint64_t, 8>;

#ifdef NORVANTA_HAVE_SEAL

class PseudoRandomGenerator::Impl
{
public:
  explicit Impl(const Seed& seed)
  {
    seal::prng_seed_type s;
    std::copy(seed.begin(), seed.end(), s.begin());
    gen_ = seal::Blake2xbPRNGFactory(s).create();
  }

  void generate(uint8_t* out, size_t n)
  {
    gen_->generate(n, reinterpret_cast<seal::seal_byte*>(out));
  }

private:
  std::shared_ptr<seal::UniformRandomGenerator> gen_;
};

void PseudoRandomGenerator::systemRandomBytes(uint8_t* buffer, size_t n)
{
  seal::random_bytes(reinterpret_cast<seal::seal_byte*>(buffer), n);
}

bool PseudoRandomGenerator::usesSeal() { return true; }

#else

class PseudoRandomGenerator::Impl
{
public:
  explicit Impl(const Seed& seed) : stream_(seed) {}

  void generate(uint8_t* out, size_t n) { stream_.generate(out, n); }

private:
  Blake2xbStream stream_;
};

void PseudoRandomGenerator::systemRandomBytes(uint8_t* buffer, size_t n)
{
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each pass asks for the rest: after 100 of 256
  // bytes the next call writes up to 156 at buffer + 100.
  while (got < n) {
    ssize_t r = ::getrandom(buffer + got, n - got, 0);
    if (r < 0) {
      // A signal that arrived before any byte was delivered is no failure; the same request is
      // made again.
      if (errno == EINTR)
        continue;
      throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
}

bool PseudoRandomGenerator::usesSeal() { return false; }

#endif

namespace {

Seed randomSeed()
{
  Seed seed{};
  for (uint64_t& word : seed) {
    uint8_t bytes[8];
    PseudoRandomGenerator::systemRandomBytes(bytes, sizeof(bytes));
    std::memcpy(&word, bytes, sizeof(bytes));
    std::memset(bytes, 0, sizeof(bytes));
  }
  return seed;
}

} // namespace

PseudoRandomGenerator::PseudoRandomGenerator()
{
  Seed seed = randomSeed();
  impl_ = std::make_shared<Impl>(seed);
  seed.fill(0);
}

PseudoRandomGenerator::PseudoRandomGenerator(const std::vector<uint64_t>& seed)
{
  if (seed.size() > 8)
    throw std::invalid_argument("seed must be at most 8 elements long");
  // Words not given stay 0, so the seeds {5} and {5, 0} start the same stream.
  Seed full{};
  std::copy(seed.begin(), seed.end(), full.begin());
  impl_ = std::make_shared<Impl>(full);
  full.fill(0);
}

void PseudoRandomGenerator::generate(uint8_t* buffer, size_t n) { impl_->generate(buffer, n); }

uint64_t PseudoRandomGenerator::generate()
{
  uint8_t bytes[8];
  impl_->generate(bytes, sizeof(bytes));
  uint64_t value = 0;
  // Built from the last byte down, whatever the byte order of the host: the bytes 1, 2, 0, 0, 0,
  // 0, 0, 0 give 0x0201, which is 513.
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | bytes[i];
  return value;
}

} // namespace norvanta
