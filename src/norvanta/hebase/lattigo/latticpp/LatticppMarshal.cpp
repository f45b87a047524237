#include <algorithm>
#include <istream>
#include <iterator>
#include <ostream>
#include <stdexcept>

#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/lattigo/latticpp/LatticppCall.h"

namespace latticpp {

using detail::call;
using detail::check;
using detail::own;

namespace {

// Called from the library with each piece of a marshalled object. It must not
// let an exception escape into the library, so a failure is reported by
// status and the stream's own state.
int writeToStream(void* context, const char* bytes, uint64_t length)
{
  auto* out = static_cast<std::ostream*>(context);
  try {
    out->write(bytes, static_cast<std::streamsize>(length));
    return out->good() ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

template <class Marshal>
void marshalTo(Marshal marshal, uint64_t handle, std::ostream& out)
{
  check(call(marshal, handle, &writeToStream, &out));
}

// Every remaining byte of in; a stream error propagates. A row of rotation keys is
// hundreds of megabytes, no part of which a Ctrl-C can stop: copied a character at a
// time it took a sixth of a context's load, and most of it under the sanitizers. What
// the source says it holds (a string's or a file's rest) comes in one copy into a
// buffer of that size, anything after it a chunk at a time.
std::string readRest(std::istream& in)
{
  std::streambuf* source = in.rdbuf();
  std::string buffer;
  if (source == nullptr)
    throw std::runtime_error("reading a lattigo object failed: the stream has no buffer");
  const std::streamsize announced = source->in_avail();
  if (announced > 0) {
    buffer.resize(static_cast<size_t>(announced));
    buffer.resize(static_cast<size_t>(source->sgetn(buffer.data(), announced)));
  }
  constexpr std::streamsize CHUNK = 1 << 16;
  char chunk[CHUNK];
  for (std::streamsize got; (got = source->sgetn(chunk, CHUNK)) > 0;)
    buffer.append(chunk, static_cast<size_t>(got));
  if (in.bad())
    throw std::runtime_error("reading a lattigo object failed: stream error");
  return buffer;
}

template <class H, class Unmarshal>
H unmarshalFrom(Unmarshal unmarshal, std::istream& in)
{
  std::string buffer = readRest(in);
  return own<H>(call(unmarshal, const_cast<char*>(buffer.data()), buffer.size()));
}

} // namespace

void marshalBinaryParameters(const Parameters& h, std::ostream& out)
{
  marshalTo(LATTIGO_FN(lattigo_marshalBinaryParameters), h.getRawHandle(), out);
}
void marshalBinaryBootstrapParameters(const BootstrappingParameters& h, std::ostream& out)
{
  marshalTo(LATTIGO_FN(lattigo_marshalBinaryBootstrapParameters), h.getRawHandle(), out);
}
void marshalBinarySecretKey(const SecretKey& h, std::ostream& out)
{
  marshalTo(LATTIGO_FN(lattigo_marshalBinarySecretKey), h.getRawHandle(), out);
}
void marshalBinaryPublicKey(const PublicKey& h, std::ostream& out)
{
  marshalTo(LATTIGO_FN(lattigo_marshalBinaryPublicKey), h.getRawHandle(), out);
}
void marshalBinaryRelinearizationKey(const RelinearizationKey& h, std::ostream& out)
{
  marshalTo(LATTIGO_FN(lattigo_marshalBinaryRelinearizationKey), h.getRawHandle(), out);
}
void marshalBinaryRotationKeys(const RotationKeys& h, std::ostream& out)
{
  marshalTo(LATTIGO_FN(lattigo_marshalBinaryRotationKeys), h.getRawHandle(), out);
}
void marshalBinarySwitchingKey(const SwitchingKey& h, std::ostream& out)
{
  marshalTo(LATTIGO_FN(lattigo_marshalBinarySwitchingKey), h.getRawHandle(), out);
}
void marshalBinaryCiphertext(const Ciphertext& h, std::ostream& out)
{
  marshalTo(LATTIGO_FN(lattigo_marshalBinaryCiphertext), h.getRawHandle(), out);
}

Parameters unmarshalBinaryParameters(std::istream& in)
{
  return unmarshalFrom<Parameters>(LATTIGO_FN(lattigo_unmarshalBinaryParameters), in);
}
BootstrappingParameters unmarshalBinaryBootstrapParameters(std::istream& in)
{
  return unmarshalFrom<BootstrappingParameters>(LATTIGO_FN(lattigo_unmarshalBinaryBootstrapParameters), in);
}
SecretKey unmarshalBinarySecretKey(std::istream& in)
{
  // The bytes are the secret: wipe them once the key is built, or refused.
  std::string buffer = readRest(in);
  struct Wipe
  {
    std::string& s;
    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
  } wipe{buffer};
  return own<SecretKey>(
      call(LATTIGO_FN(lattigo_unmarshalBinarySecretKey), const_cast<char*>(buffer.data()), buffer.size()));
}
PublicKey unmarshalBinaryPublicKey(std::istream& in)
{
  return unmarshalFrom<PublicKey>(LATTIGO_FN(lattigo_unmarshalBinaryPublicKey), in);
}
RelinearizationKey unmarshalBinaryRelinearizationKey(std::istream& in)
{
  return unmarshalFrom<RelinearizationKey>(LATTIGO_FN(lattigo_unmarshalBinaryRelinearizationKey), in);
}
RotationKeys unmarshalBinaryRotationKeys(std::istream& in)
{
  return unmarshalFrom<RotationKeys>(LATTIGO_FN(lattigo_unmarshalBinaryRotationKeys), in);
}
SwitchingKey unmarshalBinarySwitchingKey(std::istream& in)
{
  return unmarshalFrom<SwitchingKey>(LATTIGO_FN(lattigo_unmarshalBinarySwitchingKey), in);
}
Ciphertext unmarshalBinaryCiphertext(std::istream& in)
{
  return unmarshalFrom<Ciphertext>(LATTIGO_FN(lattigo_unmarshalBinaryCiphertext), in);
}

} // namespace latticpp
