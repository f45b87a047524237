#ifdef NORVANTA_HAVE_OPENFHE

// Saved OpenFHE objects with one structured field changed (a tower modulus, the
// ring dimension, a cyclotomic order, a vector length, a root of unity, an element
// format, a residue) must be refused or work: never end the process, a refused
// ciphertext leaves the tile it was loaded into as it was, and a refusal says what is
// wrong with the data in the library's words. The scan runs
// in a child process, so that a death is reported with the mutation that caused it
// instead of taking the test program down.
//
// A short seeded sample runs by default; NORVANTA_OPENFHE_SCAN_ALL=1 runs every
// mutation (a few thousand per scheme).

#include "OpenFheTestUtils.h"

#include "base/ScratchDir.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/openfhe/OpenFheBgvContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <sys/wait.h>

using namespace norvanta;
using namespace norvanta::openfhetest;

namespace {

enum class Saved { Context, SecretKey, Ciphertext };

struct Mutation
{
  Saved what;
  size_t offset;
  int width; // bytes replaced, little-endian
  uint64_t value;

  std::string describe() const
  {
    const char* names[] = {"context", "secret key", "ciphertext"};
    return std::string(names[static_cast<int>(what)]) + ": " + std::to_string(width) + " bytes at " +
           std::to_string(offset) + " set to " + std::to_string(value);
  }
};

std::shared_ptr<OpenFheContext> makeScanContext(const std::string& scheme)
{
  if (scheme == "BGV") {
    auto he = std::make_shared<OpenFheBgvContext>();
    HeConfigRequirement r = req(1024, 2, -1, -1, 0);
    r.plaintextModulus = 65537;
    he->init(r);
    return he;
  }
  return makeContext(req(512, 2, 40, 10, 0));
}

struct SavedObjects
{
  std::string context, secretKey, ciphertext;

  const std::string& of(Saved s) const
  {
    return s == Saved::Context ? context : s == Saved::SecretKey ? secretKey : ciphertext;
  }
};

uint64_t readLe(const std::string& b, size_t at, int width)
{
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The fields of OpenFHE's saved polynomials, found by the values they hold: the
// ring dimension and cyclotomic order (4 bytes), vector lengths (8 bytes), each
// tower's modulus and root of unity (8 bytes), the element format after a vector's
// modulus, and the first residue after a vector length. Each gets values that a
// corrupt or hostile file could hold.
std::vector<Mutation> structuredMutations(Saved what, const std::string& b, const OpenFheContext& he)
{
  const auto& cc = he.getFields().cryptoContext;
  const uint64_t n = cc->GetRingDimension();
  std::vector<uint64_t> moduli, roots;
  auto addTowers = [&](const std::shared_ptr<lbcrypto::DCRTPoly::Params>& p) {
    if (p)
      for (const auto& t : p->GetParams()) {
        moduli.push_back(t->GetModulus().ConvertToInt<uint64_t>());
        roots.push_back(t->GetRootOfUnity().ConvertToInt<uint64_t>());
      }
  };
  addTowers(cc->GetElementParams());
  addTowers(std::dynamic_pointer_cast<lbcrypto::CryptoParametersRNS>(cc->GetCryptoParameters())->GetParamsP());

  // The big integers of a polynomial's parameters, saved as OpenFHE keeps them (a
  // limb count, the limbs, the most significant bit): the product of the first k
  // towers, for every k.
  struct BigForm
  {
    std::vector<uint64_t> limbs;
    uint32_t msb;
  };
  std::vector<BigForm> products;
  lbcrypto::BigInteger product(1);
  for (uint64_t q : moduli) {
    product *= lbcrypto::BigInteger(q);
    BigForm f{{}, product.GetMSB()};
    std::istringstream words(product.GetInternalRepresentation());
    for (uint64_t w = 0; words >> w;)
      f.limbs.push_back(w);
    products.push_back(f);
  }

  std::vector<Mutation> res;
  auto add = [&](size_t at, int width, std::initializer_list<uint64_t> values) {
    for (uint64_t v : values)
      res.push_back({what, at, width, v});
  };
  for (const BigForm& f : products) {
    const size_t count = f.limbs.size();
    for (size_t at = 8; at + 8 * count + 4 <= b.size(); ++at) {
      if (readLe(b, at - 8, 8) != count || readLe(b, at, 8) != f.limbs[0] ||
          readLe(b, at + 8 * (count - 1), 8) != f.limbs.back() || readLe(b, at + 8 * count, 4) != f.msb)
        continue;
      add(at - 8, 8, {0, count + 1, uint64_t(1) << 40});
      add(at, 8, {0, UINT64_MAX});
      add(at + 8 * (count - 1), 8, {0, UINT64_MAX});
      add(at + 8 * count, 4, {0, 1, f.msb + 64, 0x7FFFFFFF, 0xFFFFFFFF});
    }
  }
  for (size_t at = 0; at + 4 <= b.size(); ++at) {
    const uint64_t v4 = readLe(b, at, 4);
    if (v4 == n || v4 == 2 * n)
      add(at, 4, {0, 1, v4 / 2, 2 * v4, v4 + 1, 0x7FFFFFFF, 0xFFFFFFFF});
    if (at + 8 > b.size())
      continue;
    const uint64_t v8 = readLe(b, at, 8);
    if (v8 == n) {
      add(at, 8, {0, n - 1, 2 * n, uint64_t(1) << 40});
      if (at + 16 <= b.size())
        add(at + 8, 8, {UINT64_MAX, moduli.front()});
    }
    for (size_t i = 0; i < moduli.size(); ++i) {
      if (v8 == moduli[i]) {
        add(at, 8, {0, 1, 2, moduli[i] - 2, moduli[(i + 1) % moduli.size()], UINT64_MAX});
        // A vector's modulus is followed by its tower's format.
        if (at + 12 <= b.size() && readLe(b, at + 8, 4) <= 1)
          add(at + 8, 4, {1 - readLe(b, at + 8, 4), 2, 0xFFFFFFFF});
      }
      if (v8 == roots[i])
        add(at, 8, {0, 1, roots[i] + 1, roots[(i + 1) % roots.size()]});
    }
  }
  return res;
}

std::string mutated(const std::string& b, const Mutation& m)
{
  std::string r = b;
  for (int i = 0; i < m.width; ++i)
    r[m.offset + i] = static_cast<char>(m.value >> (8 * i));
  return r;
}

std::shared_ptr<OpenFheContext> loadContext(const std::string& bytes)
{
  std::istringstream in(bytes);
  auto he = std::dynamic_pointer_cast<OpenFheContext>(loadHeContext(in));
  if (!he)
    throw std::runtime_error("not an OpenFHE context");
  return he;
}

// A refused load that changed its target.
struct ChangedByRefusal
{
  std::string what;
};

// Loads the objects, one of them mutated, and decrypts: the use that used to end
// the process. A refusal anywhere is fine, if it leaves the target as it was.
void tryMutation(const SavedObjects& good, const Mutation& m)
{
  auto bytes = [&](Saved s) { return s == m.what ? mutated(good.of(s), m) : good.of(s); };
  auto he = loadContext(bytes(Saved::Context));
  std::istringstream key(bytes(Saved::SecretKey));
  he->loadSecretKey(key);
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{9, 9});
  std::istringstream ctxt(bytes(Saved::Ciphertext));
  try {
    c.load(ctxt);
  } catch (const std::exception& e) {
    if (!(std::abs(enc.decryptDecodeDouble(c)[1] - 9) < 0.01))
      throw ChangedByRefusal{e.what()};
    throw;
  }
  enc.decryptDecodeDouble(c);
  c.multiply(c);
  enc.decryptDecodeDouble(c);
}

void writeFile(const std::string& path, const std::string& text)
{
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

} // namespace

// The child half of the scan: NORVANTA_OPENFHE_SCAN_DIR names a folder holding
// "request" (scheme, seed and sample size per object; 0 for every mutation); the child
// writes each mutation to "current" before it tries it and "done" at the end.
int openFheMutationScanChild(const std::string& dir)
{
  std::string scheme;
  uint64_t seed = 0, sample = 0;
  std::ifstream(dir + "/request") >> scheme >> seed >> sample;
  try {
    auto he = makeScanContext(scheme);
    SavedObjects good;
    std::ostringstream context, secretKey, ciphertext;
    he->save(context);
    he->saveSecretKey(secretKey);
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, std::vector<double>{1, 2, 3, -4});
    c.save(ciphertext);
    good = {context.str(), secretKey.str(), ciphertext.str()};

    // The sample takes as many of each object's mutations: the context has far
    // more fields than the key and the ciphertext.
    std::vector<Mutation> all;
    std::mt19937_64 rng(seed);
    for (Saved s : {Saved::Context, Saved::SecretKey, Saved::Ciphertext}) {
      auto found = structuredMutations(s, good.of(s), *he);
      if (sample > 0 && sample < found.size()) {
        std::shuffle(found.begin(), found.end(), rng);
        found.resize(sample);
      }
      all.insert(all.end(), found.begin(), found.end());
    }
    // Mutations that once ended or hung the process, each in every run: a corrupt big
    // integer in a ciphertext's and in a secret key's parameters.
    const Mutation known[] = {{Saved::Ciphertext, 2757, 8, UINT64_MAX}, {Saved::SecretKey, 2097, 4, 0x7FFFFFFF}};
    for (const Mutation& m : known)
      if (m.offset + m.width <= good.of(m.what).size())
        all.push_back(m);
    size_t refused = 0;
    for (const Mutation& m : all) {
      writeFile(dir + "/current", m.describe());
      try {
        tryMutation(good, m);
      } catch (const std::exception& e) {
        ++refused;
        if (!saysWhatIsWrongWithTheData(e.what())) {
          std::cout << "mutation scan: " << m.describe() << " was refused with OpenFHE's internals: "
                    << e.what() << std::endl;
          return 4;
        }
      } catch (const ChangedByRefusal& e) {
        std::cout << "mutation scan: " << m.describe() << " was refused (" << e.what
                  << "), but the tile changed" << std::endl;
        return 3;
      }
    }
    writeFile(dir + "/done", std::to_string(all.size()) + " mutations, " + std::to_string(refused) + " refused");
    return 0;
  } catch (const std::exception& e) {
    std::cout << "mutation scan: " << e.what() << std::endl;
    return 2;
  }
}

namespace {

struct ScanCase
{
  const char* scheme;
  uint64_t seed;
};

class OpenFheMutationScan : public testing::TestWithParam<ScanCase>
{
};

} // namespace

TEST_P(OpenFheMutationScan, NoSavedObjectWithAChangedTowerFieldEndsTheProcess)
{
  testutil::ScratchDir dir;
  const bool all = std::getenv("NORVANTA_OPENFHE_SCAN_ALL") != nullptr;
  writeFile(dir.path() + "/request",
            std::string(GetParam().scheme) + " " + std::to_string(GetParam().seed) + " " + (all ? "0" : "120"));
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // A load that never returns is a finding too: the child gets a bound.
  std::string cmd = "NORVANTA_OPENFHE_SCAN_DIR='" + dir.path() + "' timeout 1200 '" + self + "'";
  int status = std::system(cmd.c_str());
  std::string current, done;
  std::getline(std::ifstream(dir.path() + "/current"), current);
  std::getline(std::ifstream(dir.path() + "/done"), done);
  // The shell reports a death by a signal as a status above 128.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && !done.empty())
      << "the scan ended with status " << status << " on " << current;
  std::cout << GetParam().scheme << ": " << done << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Schemes, OpenFheMutationScan,
                         testing::Values(ScanCase{"CKKS", 1}, ScanCase{"BGV", 2}),
                         [](const testing::TestParamInfo<ScanCase>& info) {
                           return std::string(info.param.scheme);
                         });

#endif
