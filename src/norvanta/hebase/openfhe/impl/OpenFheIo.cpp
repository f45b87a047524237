#include "norvanta/hebase/openfhe/impl/OpenFheIo.h"

#include "ciphertext-ser.h"
#include "cryptocontext-ser.h"
#include "key/key-ser.h"
#include "scheme/bgvrns/bgvrns-ser.h"
#include "scheme/ckksrns/ckksrns-ser.h"

#include <new>
#include <stdexcept>

namespace norvanta::OpenFheIo {

namespace {

template <typename T>
void write(std::ostream& out, const T& obj, const char* what)
{
  lbcrypto::Serial::Serialize(obj, out, lbcrypto::SerType::BINARY);
  if (!out)
    throw std::runtime_error(std::string("Failed to write ") + what + " to the stream");
}

// OpenFHE and cereal report corrupt data with exceptions of several kinds (cereal's
// runtime errors, OpenFHE's own exception, allocation failures for absurd counts);
// each becomes a runtime error that says what was being read.
template <typename T>
T read(std::istream& in, const char* what)
{
  T obj;
  try {
    lbcrypto::Serial::Deserialize(obj, in, lbcrypto::SerType::BINARY);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(std::string("Failed to read ") + what +
                             ": the saved data asks for more memory than is available");
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to read ") + what + ": " + e.what());
  }
  if (!in)
    throw std::runtime_error(std::string("Failed to read ") + what + ": the stream ended early");
  return obj;
}

} // namespace

void save(std::ostream& out, const OpenFheCryptoContext& cc) { write(out, cc, "an OpenFHE crypto context"); }

void save(std::ostream& out, const lbcrypto::PublicKey<lbcrypto::DCRTPoly>& key)
{
  write(out, key, "an OpenFHE public key");
}

void save(std::ostream& out, const lbcrypto::PrivateKey<lbcrypto::DCRTPoly>& key)
{
  write(out, key, "an OpenFHE secret key");
}

void save(std::ostream& out, const OpenFheCiphertextHandle& c) { write(out, c, "an OpenFHE ciphertext"); }

OpenFheCryptoContext loadCryptoContext(std::istream& in)
{
  auto cc = read<OpenFheCryptoContext>(in, "the OpenFHE crypto context of a saved context");
  if (!cc)
    throw std::runtime_error("The saved OpenFHE crypto context is empty");
  return cc;
}

lbcrypto::PublicKey<lbcrypto::DCRTPoly> loadPublicKey(std::istream& in)
{
  auto key = read<lbcrypto::PublicKey<lbcrypto::DCRTPoly>>(in, "the public key of a saved context");
  if (!key)
    throw std::runtime_error("The saved OpenFHE public key is empty");
  return key;
}

lbcrypto::PrivateKey<lbcrypto::DCRTPoly> loadSecretKey(std::istream& in)
{
  auto key = read<lbcrypto::PrivateKey<lbcrypto::DCRTPoly>>(in, "a saved secret key");
  if (!key)
    throw std::runtime_error("The saved OpenFHE secret key is empty");
  return key;
}

OpenFheCiphertextHandle loadCiphertext(std::istream& in)
{
  auto c = read<OpenFheCiphertextHandle>(in, "a saved OpenFHE ciphertext");
  if (!c)
    throw std::runtime_error("The saved OpenFHE ciphertext is empty");
  return c;
}

void saveEvalMultKeys(std::ostream& out, const std::string& tag)
{
  using Impl = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>;
  if (!Impl::SerializeEvalMultKey(out, lbcrypto::SerType::BINARY, tag))
    throw std::runtime_error("OpenFHE holds no relinearization keys under the key tag " + tag);
  if (!out)
    throw std::runtime_error("Failed to write the relinearization keys to the stream");
}

void saveAutomorphismKeys(std::ostream& out, const std::string& tag)
{
  using Impl = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>;
  const auto& all = Impl::GetAllEvalAutomorphismKeys();
  auto it = all.find(tag);
  if (it == all.end() || !it->second || it->second->empty())
    throw std::runtime_error("OpenFHE holds no rotation keys under the key tag " + tag);
  std::map<std::string, AutomorphismKeyMap> one{{it->first, it->second}};
  write(out, one, "the rotation keys");
}

std::map<std::string, EvalKeyVector> loadEvalMultKeys(std::istream& in)
{
  return read<std::map<std::string, EvalKeyVector>>(in, "the relinearization keys of a saved context");
}

std::map<std::string, AutomorphismKeyMap> loadAutomorphismKeys(std::istream& in)
{
  return read<std::map<std::string, AutomorphismKeyMap>>(in, "the rotation keys of a saved context");
}

} // namespace norvanta::OpenFheIo
