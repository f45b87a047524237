#pragma once

// The contexts a fuzz target loads its inputs into, kept beside its corpus. An
// input that holds a ciphertext or a key loads only into the context whose keys
// and id made it; contexts made afresh in every process would bind each finding
// to the process that found it. With NORVANTA_FUZZ_STATE_DIR set, a target reads
// its contexts (with their secret keys) from that folder, and writes them there
// the first time, so that its corpus and findings replay in a new process. Inputs
// that carry ids of their own (the messages of a protocol run) are kept there too.
// Simulator contexts need no folder: their only random part, the id, is fixed.

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/SaveableHeader.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta_fuzz {

/// The folder of NORVANTA_FUZZ_STATE_DIR, or empty when it is not set.
inline std::string stateDir()
{
  const char* dir = std::getenv("NORVANTA_FUZZ_STATE_DIR");
  return dir == nullptr ? std::string() : std::string(dir);
}

/// A context and inputs made with it (messages of its protocol runs, say).
template <class C>
struct KeptContext
{
  std::shared_ptr<C> he;
  std::vector<std::string> inputs;
};

namespace detail {

inline void writeInputs(const std::string& path, const std::vector<std::string>& inputs)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string& s : inputs) {
    const uint64_t n = s.size();
    out.write(reinterpret_cast<const char*>(&n), sizeof(n));
    out.write(s.data(), static_cast<std::streamsize>(n));
  }
  if (!out)
    throw std::runtime_error("Failed to write " + path);
}

inline std::vector<std::string> readInputs(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> res;
  uint64_t n = 0;
  while (in.read(reinterpret_cast<char*>(&n), sizeof(n))) {
    std::string s(n, '\0');
    if (!in.read(s.data(), static_cast<std::streamsize>(n)))
      throw std::runtime_error("The kept inputs in " + path + " are cut short");
    res.push_back(std::move(s));
  }
  return res;
}

} // namespace detail

/// The context kept under `name` with its inputs, and its secret key unless
/// `withoutSecretKey` (a participant's share of a joint key is not a key of its
/// context alone): read into `blank()` from the state folder when it holds them,
/// otherwise made by `make()` and written there (when a folder is set). The context
/// is written last, so that an interrupted write is made again.
template <class C>
KeptContext<C> keptContextWithInputs(const std::string& name, const std::function<KeptContext<C>()>& make,
                                     const std::function<std::shared_ptr<C>()>& blank, bool withoutSecretKey = false)
{
  const std::string dir = stateDir();
  if (dir.empty())
    return make();
  const std::string context = dir + "/" + name + ".context";
  const std::string secret = dir + "/" + name + ".secret";
  const std::string inputs = dir + "/" + name + ".inputs";
  if (std::filesystem::exists(context)) {
    KeptContext<C> res{blank(), detail::readInputs(inputs)};
    res.he->loadFromFile(context);
    if (!withoutSecretKey)
      res.he->loadSecretKeyFromFile(secret);
    return res;
  }
  std::filesystem::create_directories(dir);
  KeptContext<C> res = make();
  detail::writeInputs(inputs, res.inputs);
  std::filesystem::remove(secret);
  if (!withoutSecretKey)
    res.he->saveSecretKeyToFile(secret);
  res.he->saveToFile(context);
  return res;
}

/// As keptContextWithInputs, for a context alone.
template <class C>
std::shared_ptr<C> keptContext(const std::string& name, const std::function<std::shared_ptr<C>()>& make,
                               const std::function<std::shared_ptr<C>()>& blank)
{
  return keptContextWithInputs<C>(
             name, [&] { return KeptContext<C>{make(), {}}; }, blank)
      .he;
}

} // namespace norvanta_fuzz

namespace norvanta_fuzz {

/// `bytes`, a saved object that opens with its header, with the context id of the
/// header replaced by `id`.
inline std::string withContextId(const std::string& bytes, int32_t id)
{
  std::istringstream in(bytes);
  norvanta::SaveableHeader header(in);
  std::ostringstream out;
  norvanta::SaveableHeader(header.getClassName(), id).save(out);
  out << in.rdbuf();
  return out.str();
}

/// A simulator context of `req` with the fixed id `id` and its secret key: made,
/// saved, given the id and loaded back. A simulator holds nothing random but its
/// id, so such a context is the same in every process.
inline std::shared_ptr<norvanta::HeContext> fixedIdSimulator(const norvanta::HeConfigRequirement& req, int32_t id)
{
  auto made = norvanta::HeContext::create("Mockup_Mockup", req);
  std::ostringstream context, key;
  made->save(context);
  made->saveSecretKey(key);
  std::istringstream contextIn(withContextId(context.str(), id));
  std::shared_ptr<norvanta::HeContext> he = norvanta::loadHeContext(contextIn);
  std::istringstream keyIn(withContextId(key.str(), id));
  he->loadSecretKey(keyIn);
  return he;
}

} // namespace norvanta_fuzz
