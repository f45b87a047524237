#pragma once

#include "norvanta/base/Verbosity.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class AbstractCiphertext;

/// The backend interface of integer and logical operations on bit-encoded ciphertexts:
/// a backend ciphertext holding an integer in the backend's own bitwise encoding,
/// with a number of bits and a signedness. The encoding, the meaning of the integer
/// parameters passed through and every result are the backend's. Operations that make
/// a ciphertext return a new one. No backend of this library implements it; the
/// BitwiseEvaluator facade adapts it to ciphertext tiles.
class AbstractBitwiseEvaluator
{
public:
  using CtxtPtr = std::shared_ptr<AbstractCiphertext>;

  virtual ~AbstractBitwiseEvaluator();

  virtual CtxtPtr getMSB(const AbstractCiphertext& c) = 0;
  virtual CtxtPtr getFlippedMSB(const AbstractCiphertext& c) = 0;
  virtual CtxtPtr hamming(const AbstractCiphertext& c, int p1, int p2) = 0;
  virtual void setIsSigned(AbstractCiphertext& c, bool isSigned) = 0;
  virtual bool getIsSigned(const AbstractCiphertext& c) = 0;
  virtual std::vector<CtxtPtr> split(const AbstractCiphertext& c) = 0;
  virtual CtxtPtr combine(const std::vector<CtxtPtr>& bits, int p1, int p2, int p3) = 0;
  virtual CtxtPtr isEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) = 0;
  virtual CtxtPtr multiply(const AbstractCiphertext& a, const AbstractCiphertext& b, int p) = 0;
  virtual CtxtPtr add(const AbstractCiphertext& a, const AbstractCiphertext& b, int p) = 0;
  virtual CtxtPtr sub(const AbstractCiphertext& a, const AbstractCiphertext& b, int p) = 0;
  virtual CtxtPtr multiplyBit(const AbstractCiphertext& a, const AbstractCiphertext& b) = 0;
  virtual CtxtPtr bitwiseXor(const AbstractCiphertext& a, const AbstractCiphertext& b) = 0;
  virtual CtxtPtr bitwiseXnor(const AbstractCiphertext& a, const AbstractCiphertext& b) = 0;
  virtual CtxtPtr bitwiseOr(const AbstractCiphertext& a, const AbstractCiphertext& b) = 0;
  virtual int getNumBits(const AbstractCiphertext& c) = 0;
  virtual void setNumBits(AbstractCiphertext& c, int numBits) = 0;
  virtual int getDefaultNumBits() = 0;
  virtual void debugPrintWithBinary(const AbstractCiphertext& c, const std::string& title,
                                    Verbosity verbosity, std::ostream& out) = 0;
  virtual double getScale(const AbstractCiphertext& c) = 0;
  virtual CtxtPtr max(const AbstractCiphertext& a, const AbstractCiphertext& b) = 0;
  virtual CtxtPtr min(const AbstractCiphertext& a, const AbstractCiphertext& b) = 0;
  virtual CtxtPtr isGreater(const AbstractCiphertext& a, const AbstractCiphertext& b) = 0;
  virtual CtxtPtr isLess(const AbstractCiphertext& a, const AbstractCiphertext& b) = 0;
  virtual CtxtPtr isGreaterEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) = 0;
  virtual CtxtPtr isLessEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) = 0;
};

} // namespace norvanta
