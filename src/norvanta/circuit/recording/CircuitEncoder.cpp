/*
 * Carries out encoding, encryption and decryption by copying cleartext values between plaintexts
 * and ciphertexts and recording circuit nodes where needed. Ordinary values travel from encode
 * into the plaintext, through encrypt into a ciphertext that becomes a circuit input, and back
 * through decrypt. The m-tile path instead stores the whole tensor in the circuit's repository and
 * records two nodes that say which tile to take and how to encode it. Arguments pass through the
 * plaintext and ciphertext helpers first, which check their type and owner.
 */
#include "norvanta/circuit/recording/CircuitEncoder.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/recording/CircuitCiphertext.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/circuit/recording/CircuitPlaintext.h"
#include "norvanta/base/AlwaysAssert.h"

#include <stdexcept>

namespace norvanta {

// Only a reference is kept, so the context must outlive the encoder.
CircuitEncoder::CircuitEncoder(const CircuitContext& he) : context(he) {}

CircuitEncoder::~CircuitEncoder() = default;

double CircuitEncoder::getDefaultScale(int) const { return defaultScale; }

const HeContext& CircuitEncoder::getHeContext() const { return context; }

CircuitPlaintext& CircuitEncoder::plaintext(AbstractPlaintext& p) const
{
  // The cast to const selects the checking overload; without it this function would call itself
  // endlessly. Removing const afterwards is valid because the caller passed a non-const object.
  return const_cast<CircuitPlaintext&>(plaintext(static_cast<const AbstractPlaintext&>(p)));
}

const CircuitPlaintext& CircuitEncoder::plaintext(const AbstractPlaintext& p) const
{
  const auto& res = dynamic_cast<const CircuitPlaintext&>(p);
  // Identity is compared, not configuration: an id from another context would mean a different
  // node in this circuit.
  if (&res.getCircuitContext() != &context)
    throw std::invalid_argument("CircuitEncoder: the plaintext belongs to another CircuitContext "
                                "than the encoder");
  return res;
}

CircuitCiphertext& CircuitEncoder::ciphertext(AbstractCiphertext& c) const
{
  return const_cast<CircuitCiphertext&>(ciphertext(static_cast<const AbstractCiphertext&>(c)));
}

const CircuitCiphertext& CircuitEncoder::ciphertext(const AbstractCiphertext& c) const
{
  const auto& res = dynamic_cast<const CircuitCiphertext&>(c);
  if (&res.getCircuitContext() != &context)
    throw std::invalid_argument("CircuitEncoder: the ciphertext belongs to another CircuitContext "
                                "than the encoder");
  return res;
}

template <typename T>
void CircuitEncoder::encodeValues(AbstractPlaintext& res, const std::vector<T>& values,
                                  int chainIndex) const
{
  CircuitPlaintext& p = plaintext(res);
  const size_t slots = size_t(p.slotCount());
  // Checked before anything is replaced, so a refused encode leaves p intact; the
  // failure names the invariant that the padded values must meet.
  if (values.size() > slots)
    always_assert_fail("p.rawVals.size() == p.slotCount()", __FILE__, __LINE__, "encode");
  // Every slot starts as (0, 0), which provides the padding: three values in a plaintext of 8
  // slots leave the last five at zero.
  std::vector<std::complex<double>> vals(slots);
  for (size_t i = 0; i < values.size(); ++i)
    vals[i] = std::complex<double>(values[i]);
  p.rawVals = std::move(vals);
  // The plaintext may have held an m-tile before. With the flag left set, logPlaintextOperator
  // would skip recording the new values and decoding would be refused.
  p.encodedWithMTile = false;
  // Passed on as given, so -1 is not turned into the top index here as it is for m-tiles.
  p.setChainIndexUnchecked(chainIndex);
  p.device = getDefaultDevice();
  // The circuit keeps the first node stored under an id, so values re-encoded under the old id
  // would never be recorded.
  p.setNewId();
}

void CircuitEncoder::encode(AbstractPlaintext& res, const std::vector<double>& values,
                            int chainIndex) const
{
  encodeValues(res, values, chainIndex);
}

void CircuitEncoder::encode(AbstractPlaintext& res,
                            const std::vector<std::complex<double>>& values, int chainIndex) const
{
  encodeValues(res, values, chainIndex);
}

std::vector<double> CircuitEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  const CircuitPlaintext& p = plaintext(src);
  // An m-tile plaintext holds only zeros as placeholders, and decoding it would pass those off as
  // data.
  p.validateHoldsValues("CircuitEncoder::decodeDouble");
  std::vector<double> res(p.rawVals.size());
  // Imaginary parts are dropped: a slot holding (1.5, 2) decodes to 1.5.
  for (size_t i = 0; i < res.size(); ++i)
    res[i] = p.rawVals[i].real();
  return res;
}

std::vector<std::complex<double>> CircuitEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  const CircuitPlaintext& p = plaintext(src);
  p.validateHoldsValues("CircuitEncoder::decodeComplex");
  return p.rawVals;
}

void CircuitEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  CircuitCiphertext& c = ciphertext(dest);
  const CircuitPlaintext& p = plaintext(src);
  // Checked before the ciphertext is written, so a refused plaintext leaves it as it was.
  p.validateHoldsValues("CircuitEncoder::encrypt");
  c.values = p.rawVals;
  c.setChainIndexUnchecked(p.chainIndex);
  c.device = p.device;
  // A ciphertext used before gets a fresh id, so nodes recorded on its earlier content keep their
  // own input. The id must be in place before logInputNode reads it.
  c.setNewId();
  context.logInputNode(c);
}

void CircuitEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  // Both arguments are checked before the first write, so a foreign ciphertext leaves the
  // plaintext unchanged.
  const CircuitCiphertext& c = ciphertext(src);
  CircuitPlaintext& p = plaintext(dest);
  p.rawVals = c.values;
  p.setChainIndexUnchecked(c.chainIndex);
  p.device = c.device;
}

int CircuitEncoder::resolveChainIndex(int chainIndex) const
{
  // Without explicit chain indices the request is ignored, even one out of range, and -1 is
  // recorded.
  if (!context.getTraits().supportsExplicitChainIndices())
    return -1;
  int top = context.getTopChainIndex();
  // With a top index of 5, -1 gives 5 and 3 stays 3, while 6 and -2 are refused.
  if (chainIndex >= -1 && chainIndex <= top)
    return chainIndex == -1 ? top : chainIndex;
  throw std::invalid_argument("Illegal chain index value " + std::to_string(chainIndex) +
                              " where max=" + std::to_string(top));
}

void CircuitEncoder::recordMTile(CircuitPlaintext& p, int valsId, int tileFlatIndex,
                                 int chainIndex) const
{
  const Device device = getDefaultDevice();
  p.setChainIndexUnchecked(chainIndex);
  p.device = device;
  // Keeps one value per slot, although the real ones are in the tensor repository.
  p.rawVals.assign(size_t(p.slotCount()), std::complex<double>(0, 0));
  // Tells logPlaintextOperator not to add a node with these zeros.
  p.encodedWithMTile = true;
  const uint64_t extractId = context.allocateNodeId();
  const uint64_t encodeId = context.allocateNodeId();
  // Operators that use this plaintext must refer to the encoding, not to the extraction that feeds
  // it.
  p.id = encodeId;

  // The extraction carries its encoding's chain index and device, which is what
  // the passes that move chain indexes read from every node.
  auto extract = std::make_shared<circuit::ExtractMTileNode>(extractId, valsId, tileFlatIndex);
  extract->setChainIndex(chainIndex);
  extract->setDevice(device);
  context.logOperator(std::move(extract));

  auto encode = std::make_shared<circuit::EncodeNode>(encodeId, extractId, chainIndex);
  encode->setChainIndex(chainIndex);
  encode->setDevice(device);
  context.logOperator(std::move(encode));
}

void CircuitEncoder::encodeWithMTile(AbstractPlaintext& res, int valsId, const DoubleTensor& vals,
                                     const TTShape& shape, int tileFlatIndex,
                                     int chainIndex) const
{
  CircuitPlaintext& p = plaintext(res);
  // Resolved before the tensor is stored, so an illegal chain index leaves the repository and the
  // plaintext unchanged.
  int ci = resolveChainIndex(chainIndex);
  context.addToTensorRepository(valsId, vals, shape);
  recordMTile(p, valsId, tileFlatIndex, ci);
}

void CircuitEncoder::encodeWithMTile(AbstractPlaintext& res, int valsId,
                                     const ComplexTensor& vals, const TTShape& shape,
                                     int tileFlatIndex, int chainIndex) const
{
  CircuitPlaintext& p = plaintext(res);
  int ci = resolveChainIndex(chainIndex);
  // Tiles of one tensor share its id, so offering the tensor again for each tile stores it once.
  context.addToTensorRepository(valsId, vals, shape);
  recordMTile(p, valsId, tileFlatIndex, ci);
}

} // namespace norvanta
