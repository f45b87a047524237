// Fuzz target of the SEAL backend's loaders: tiles, the saved context and the
// secret key. What loads is used: a ciphertext is decrypted and squared, a loaded
// context or secret key decrypts a good ciphertext. The context is kept with the
// corpus (see FuzzState.h); the seeds are saved by the classes themselves.
//
// Selector byte: 0 a tile, 1 a saved context, 2 a secret key.

#include "fuzz/FuzzState.h"
#include "fuzz/FuzzTarget.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/hebase/utils/Saveable.h"

#include <sstream>

using namespace norvanta;
using namespace norvanta_fuzz;

namespace {

constexpr int LOADERS = 3;

template <class T>
std::string saved(const T& x)
{
  std::ostringstream out;
  x.save(out);
  return out.str();
}

struct Objects
{
  std::shared_ptr<SealCkksContext> he = keptContext<SealCkksContext>(
      "seal",
      [] {
        auto h = std::make_shared<SealCkksContext>();
        HeConfigRequirement r = HeConfigRequirement::insecure(1024, 2, 40, 10);
        r.publicFunctions.setRotate(CUSTOM_ROTATIONS);
        r.publicFunctions.setRotationSteps({1});
        h->init(r);
        return h;
      },
      [] { return std::make_shared<SealCkksContext>(); });
  std::string contextBytes = saved(*he);
  std::string key = [this] {
    std::ostringstream out;
    he->saveSecretKey(out);
    return out.str();
  }();
};

Objects& objects()
{
  static Objects o;
  return o;
}

std::vector<std::string> seeds()
{
  Objects& o = objects();
  Encoder enc(*o.he);
  const std::vector<double> ramp{0.5, -1, 2, 3, 4, 5, 6, 7};
  CTile c(*o.he);
  enc.encodeEncrypt(c, ramp);
  PTile p(*o.he);
  enc.encode(p, ramp, 1);
  CTile product = c;
  product.multiply(c);
  return {withSelector(0, saved(c)), withSelector(0, saved(p)), withSelector(0, saved(product)),
          withSelector(1, o.contextBytes), withSelector(2, o.key)};
}

void decryptOne(const HeContext& he)
{
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3});
  enc.decryptDecodeDouble(c);
}

bool loadContextAndUse(const std::string& bytes, const std::string& key)
{
  auto he = std::make_shared<SealCkksContext>();
  std::istringstream in(bytes);
  he->load(in);
  std::istringstream k(key);
  he->loadSecretKey(k);
  decryptOne(*he);
  return true;
}

bool loadOne(const std::string& input)
{
  if (input.empty())
    return false;
  Objects& o = objects();
  const unsigned char selector = static_cast<unsigned char>(input[0]) % LOADERS;
  const std::string body = input.substr(1);
  if (selector == 1)
    return loadContextAndUse(body, o.key);
  if (selector == 2)
    return loadContextAndUse(o.contextBytes, body);
  std::istringstream in(body);
  std::shared_ptr<Saveable> obj = Saveable::load(*o.he, in);
  if (!obj)
    return false;
  Encoder enc(*o.he);
  if (auto c = std::dynamic_pointer_cast<CTile>(obj)) {
    enc.decryptDecodeDouble(*c);
    c->multiply(*c);
    c->rotate(1);
    enc.decryptDecodeDouble(*c);
  }
  if (auto p = std::dynamic_pointer_cast<PTile>(obj))
    enc.decodeDouble(*p);
  return true;
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
