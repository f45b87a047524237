#pragma once

// What the fuzz targets of backends share: saving seeds, and using what loads the
// way a program would, since a corrupt object that loads does its harm there.

#include "base/CheckedForms.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/Saveable.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace norvanta_fuzz {

/// The saved bytes of `x`.
template <class T>
std::string saved(const T& x)
{
  std::ostringstream out;
  x.save(out);
  return out.str();
}

/// The saved bytes of `x`, a model or an encoder, in the form before checked bodies:
/// such files still load, and a changed byte of one reaches the loaders of the body,
/// which the digest of a checked body keeps every changed byte from.
template <class T>
std::string savedUnchecked(const T& x)
{
  const norvanta::CheckedForm form = norvanta::splitCheckedForm(saved(x));
  return form.header + form.body;
}

/// The saved bytes of the secret key of `he`.
inline std::string savedSecretKey(norvanta::HeContext& he)
{
  std::ostringstream out;
  he.saveSecretKey(out);
  return out.str();
}

/// An encrypted and an encoded ramp, and the square of the first, saved.
inline std::vector<std::string> savedTiles(const norvanta::HeContext& he)
{
  norvanta::Encoder enc(he);
  const std::vector<double> ramp{0.5, -1, 2, 3, 4, 5, 6, 7};
  norvanta::CTile c(he);
  enc.encodeEncrypt(c, ramp);
  norvanta::PTile p(he);
  enc.encode(p, ramp, 1);
  norvanta::CTile product = c;
  product.multiply(c);
  return {saved(c), saved(p), saved(product)};
}

/// Uses a loaded object: a plaintext tile is decoded; a ciphertext tile, when
/// `decrypt`, is decrypted, squared (which reaches the relinearisation keys with
/// its loaded towers) and decrypted again.
inline void useLoaded(const norvanta::HeContext& he, const std::shared_ptr<norvanta::Saveable>& obj, bool decrypt)
{
  norvanta::Encoder enc(he);
  if (auto c = std::dynamic_pointer_cast<norvanta::CTile>(obj); c && decrypt) {
    enc.decryptDecodeDouble(*c);
    c->multiply(*c);
    enc.decryptDecodeDouble(*c);
  }
  if (auto p = std::dynamic_pointer_cast<norvanta::PTile>(obj))
    enc.decodeDouble(*p);
}

/// Loads a saved context of class C and then a secret key into it, and decrypts a
/// ciphertext it encrypts: a context or key that loads must work.
template <class C>
bool loadContextAndDecrypt(const std::string& context, const std::string& key)
{
  auto he = std::make_shared<C>();
  std::istringstream in(context);
  he->load(in);
  std::istringstream k(key);
  he->loadSecretKey(k);
  norvanta::Encoder enc(*he);
  norvanta::CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3});
  enc.decryptDecodeDouble(c);
  return true;
}

} // namespace norvanta_fuzz
