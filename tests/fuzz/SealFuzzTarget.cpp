// Fuzz target of the SEAL backend's loaders: tiles, the saved context and the
// secret key. What loads is used (see FuzzUse.h). The context is kept with the
// corpus (see FuzzState.h); the seeds are saved by the classes themselves.
//
// Selector byte: 0 a tile, 1 a saved context, 2 a secret key.

#include "fuzz/FuzzState.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/FuzzUse.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/base/Saveable.h"

#include <sstream>

using namespace norvanta;
using namespace norvanta_fuzz;

namespace {

constexpr int LOADERS = 3;

struct Objects
{
  std::shared_ptr<SealCkksContext> he = keptContext<SealCkksContext>(
      "seal",
      [] {
        auto h = std::make_shared<SealCkksContext>();
        HeConfigRequirement r = HeConfigRequirement::insecure(1024, 2, 40, 10);
        h->init(r);
        return h;
      },
      [] { return std::make_shared<SealCkksContext>(); });
  std::string contextBytes = saved(*he);
  std::string key = savedSecretKey(*he);
};

Objects& objects()
{
  static Objects o;
  return o;
}

std::vector<std::string> seeds()
{
  Objects& o = objects();
  std::vector<std::string> out;
  for (const std::string& s : savedTiles(*o.he))
    out.push_back(withSelector(0, s));
  out.push_back(withSelector(1, o.contextBytes));
  out.push_back(withSelector(2, o.key));
  return out;
}

bool loadOne(const std::string& input)
{
  if (input.empty())
    return false;
  Objects& o = objects();
  const unsigned char selector = static_cast<unsigned char>(input[0]) % LOADERS;
  const std::string body = input.substr(1);
  if (selector == 1)
    return loadContextAndDecrypt<SealCkksContext>(body, o.key);
  if (selector == 2)
    return loadContextAndDecrypt<SealCkksContext>(o.contextBytes, body);
  std::istringstream in(body);
  std::shared_ptr<Saveable> obj = Saveable::load(*o.he, in);
  if (!obj)
    return false;
  useLoaded(*o.he, obj, true);
  return true;
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
