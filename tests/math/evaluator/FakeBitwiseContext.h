/*
 * Stands in for a bitwise backend so that tests can check which calls a facade forwards and with
 * which ciphertexts. One-operand operations go through copy and two-operand ones through sum,
 * which itself calls copy, so an operation is counted once however many operands it has. The
 * context hands out its recorder as a shared pointer, and a test reads the recorder's public
 * fields after driving the facade. The factory initialises the context first and sets the bitwise
 * trait afterwards.
 */
#pragma once

#include "norvanta/hebase/AbstractBitwiseEvaluator.h"
#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace norvanta {

/// A bitwise backend over the simulator's ciphertexts that records what reaches it: every
/// operation's name, the ciphertexts it received, and a result that shows the
/// forwarding (two-operand operations return a + b, one-operand ones a copy).
class RecordingBitwiseEvaluator : public AbstractBitwiseEvaluator
{
public:
  std::map<std::string, int> calls;
  // Addresses in order of arrival, not owned: they serve for identity checks while the caller's
  // ciphertexts are alive. Under parallel calls the two operands of one operation need not be
  // neighbours, since sum takes the lock twice.
  std::vector<const AbstractCiphertext*> received;
  // The handles given to the latest combine call; a new call replaces them instead of appending.
  std::vector<CtxtPtr> combined;
  // Keyed by address, so a clone of a ciphertext does not inherit the number set on the original.
  std::map<const AbstractCiphertext*, int> numBits;

  // Tile tensors call the backend from parallel loops.
  std::mutex lock;

  CtxtPtr copy(const std::string& name, const AbstractCiphertext& c)
  {
    std::lock_guard<std::mutex> guard(lock);
    ++calls[name];
    received.push_back(&c);
    return c.doClone();
  }
  // Calls copy before taking the lock itself, because std::mutex is not recursive and holding it
  // across that call would deadlock. The addition works on the fresh clone, so operand a stays
  // unchanged.
  CtxtPtr sum(const std::string& name, const AbstractCiphertext& a, const AbstractCiphertext& b)
  {
    CtxtPtr r = copy(name, a);
    {
      std::lock_guard<std::mutex> guard(lock);
      received.push_back(&b);
    }
    r->add(b);
    return r;
  }

  CtxtPtr getMSB(const AbstractCiphertext& c) override { return copy("getMSB", c); }
  CtxtPtr getFlippedMSB(const AbstractCiphertext& c) override { return copy("getFlippedMSB", c); }
  CtxtPtr hamming(const AbstractCiphertext& c, int, int) override { return copy("hamming", c); }
  // The flag is dropped and the clone discarded; what remains is the record of the call.
  void setIsSigned(AbstractCiphertext& c, bool) override { copy("setIsSigned", c); }
  // True whenever the clone is non-null, so the answer says nothing about a sign set earlier.
  bool getIsSigned(const AbstractCiphertext& c) override { return copy("getIsSigned", c) != nullptr; }
  std::vector<CtxtPtr> split(const AbstractCiphertext& c) override
  {
    // Three equal clones, of which the first goes through copy, so a split counts as one call with
    // one received ciphertext.
    return {copy("split", c), c.doClone(), c.doClone()};
  }
  CtxtPtr combine(const std::vector<CtxtPtr>& bits, int, int, int) override
  {
    combined = bits;
    // Records the first element as received; the full list is in combined. An empty list makes
    // at() throw std::out_of_range.
    return copy("combine", *bits.at(0));
  }
  CtxtPtr isEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) override { return sum("isEqual", a, b); }
  CtxtPtr multiply(const AbstractCiphertext& a, const AbstractCiphertext& b, int) override { return sum("multiply", a, b); }
  CtxtPtr add(const AbstractCiphertext& a, const AbstractCiphertext& b, int) override { return sum("add", a, b); }
  CtxtPtr sub(const AbstractCiphertext& a, const AbstractCiphertext& b, int) override { return sum("sub", a, b); }
  CtxtPtr multiplyBit(const AbstractCiphertext& a, const AbstractCiphertext& b) override { return sum("multiplyBit", a, b); }
  CtxtPtr bitwiseXor(const AbstractCiphertext& a, const AbstractCiphertext& b) override { return sum("bitwiseXor", a, b); }
  CtxtPtr bitwiseXnor(const AbstractCiphertext& a, const AbstractCiphertext& b) override { return sum("bitwiseXnor", a, b); }
  CtxtPtr bitwiseOr(const AbstractCiphertext& a, const AbstractCiphertext& b) override { return sum("bitwiseOr", a, b); }
  int getNumBits(const AbstractCiphertext& c) override
  {
    copy("getNumBits", c);
    // A ciphertext without a number set reads as 0, because operator[] inserts a zero entry.
    return numBits[&c];
  }
  void setNumBits(AbstractCiphertext& c, int n) override
  {
    copy("setNumBits", c);
    numBits[&c] = n;
  }
  int getDefaultNumBits() override { return 8; }
  void debugPrintWithBinary(const AbstractCiphertext& c, const std::string& title, Verbosity,
                            std::ostream& out) override
  {
    copy("debugPrintWithBinary", c);
    out << title;
  }
  double getScale(const AbstractCiphertext& c) override
  {
    copy("getScale", c);
    // A fixed value that does not depend on c, so a test can recognise that the answer came from
    // this backend.
    return 42.0;
  }
  CtxtPtr max(const AbstractCiphertext& a, const AbstractCiphertext& b) override { return sum("max", a, b); }
  CtxtPtr min(const AbstractCiphertext& a, const AbstractCiphertext& b) override { return sum("min", a, b); }
  CtxtPtr isGreater(const AbstractCiphertext& a, const AbstractCiphertext& b) override { return sum("isGreater", a, b); }
  CtxtPtr isLess(const AbstractCiphertext& a, const AbstractCiphertext& b) override { return sum("isLess", a, b); }
  CtxtPtr isGreaterEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) override { return sum("isGreaterEqual", a, b); }
  CtxtPtr isLessEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) override { return sum("isLessEqual", a, b); }
};

/// The simulator with a recording bitwise backend, for the facade's forwarding tests.
class FakeBitwiseContext : public MockupContext
{
public:
  std::shared_ptr<RecordingBitwiseEvaluator> backend = std::make_shared<RecordingBitwiseEvaluator>();

  std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator() const override { return backend; }

  void setSupportsBitwise(bool val) { traits.setSupportsBitwiseOperations(val); }
};

/// An initialised fake of n slots whose trait says whether it supports bitwise operations.
inline std::unique_ptr<FakeBitwiseContext> makeFakeBitwiseContext(int slots, bool supports)
{
  auto he = std::make_unique<FakeBitwiseContext>();
  // The trait is set after init, so the caller's choice is the last one written.
  he->init(HeConfigRequirement::insecure(slots, 8, 40, 10));
  he->setSupportsBitwise(supports);
  return he;
}

} // namespace norvanta
