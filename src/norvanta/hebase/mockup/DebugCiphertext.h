#pragma once

#include "norvanta/hebase/AbstractCiphertext.h"

#include <memory>
#include <string>

namespace norvanta {

class DebugContext;

/// The ciphertext of the debugging context: a ciphertext of the first context
/// (c1) and one of the second (c2) that undergo the same operations. After every
/// operation both are decrypted and their real values compared slot by slot; the
/// first slot differing by more than the context's threshold stops the
/// computation with a report (including the pair's operation log) on standard
/// output and std::runtime_error "DebugCiphertext verification error". After a
/// failure the pair stays usable; copyFirstToSecond or copySecondToFirst bring
/// the sides together again. Queries are answered by c1.
///
/// Saved form: c1's saved form directly followed by c2's.
class DebugCiphertext : public AbstractCiphertext
{
public:
  /// A pair of `he` holding `c1` (of the first context) and `c2` (of the second).
  /// @throws std::invalid_argument if either is null.
  DebugCiphertext(const DebugContext& he, std::shared_ptr<AbstractCiphertext> c1,
                  std::shared_ptr<AbstractCiphertext> c2);

  /// Independent copies of both sides, with an empty log.
  DebugCiphertext(const DebugCiphertext& src);
  ~DebugCiphertext() override;

  /// Prints both sides and the mean errors between them (and, for scaled
  /// encodings, the used and good bits).
  /// @throws std::runtime_error if the decodings of the sides differ in length.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// The sum of both sides' estimates; -1 when either side has none.
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// c1's saved form, then c2's; the log is not saved.
  std::streamoff save(std::ostream& out) const override;

  /// Reads c1, then c2, then compares them (log entry "load").
  /// @throws std::runtime_error on a mismatch, or as the inner loads do.
  std::streamoff load(std::istream& in) override;

  // Paired operations: applied to c1, then c2, then compared, and logged by name (a
  // rotation with its offset). A ciphertext or plaintext operand of another class is
  // refused with std::bad_cast before anything changes; a mismatch throws
  // std::runtime_error "DebugCiphertext verification error" after both sides changed.

  NORVANTA_HE_CIPHERTEXT_OVERRIDES
  void addScalar(int scalar) override;
  void addScalar(double scalar) override;
  using AbstractCiphertext::addScalar;
  void multiplyScalar(long scalar) override;
  void multiplyScalar(double scalar) override;
  using AbstractCiphertext::multiplyScalar;
  void setScale(double scale) override;
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  void multiplyByChangingScale(double factor) override;

  /// c1's scale.
  double getScale() const override;
  /// c1's chain index.
  int getChainIndex() const override;
  /// The debugging context's slot count.
  int slotCount() const override;
  /// Whether c1 is empty.
  bool isEmpty() const override;
  /// Whether c1 is transparent.
  bool isTransparent() const override;

  /// Raises the chain index of c1 alone; no comparison, no log entry.
  /// @throws as c1's remod does.
  void remod(int chainIndex) override;

  /// Appends `entry` and a line end to the log.
  void addToLog(const std::string& entry);

  /// Logs `name`, then compares the sides under the title "After operation
  /// <name>".
  /// @throws std::runtime_error as assertSimilar does.
  void verifyAndLog(const std::string& name);

  /// Compares the real values of both sides slot by slot; a difference above the
  /// threshold, or NaN, is a mismatch. Does nothing when the threshold is
  /// negative; only warns when a context has no secret key.
  /// @throws std::runtime_error "Sizes of c1 and c2 are not equal" or
  ///         "DebugCiphertext verification error".
  void assertSimilar(const std::string& title) const;

  /// The mean over the slots of the absolute difference of the real values.
  /// @throws std::runtime_error "Sizes of c1 and c2 are not equal".
  double getMeanAbsoluteError() const;

  /// Rebuilds c2 from c1's values at c1's chain index.
  void copyFirstToSecond();

  /// Rebuilds c1 from c2's values, keeping c1's chain index (and scale where the
  /// encoding is scaled).
  void copySecondToFirst();

  /// The first ciphertext.
  const std::shared_ptr<AbstractCiphertext>& getC1() const { return c1; }

  /// The second ciphertext.
  const std::shared_ptr<AbstractCiphertext>& getC2() const { return c2; }

  /// The operation log, one entry per line.
  const std::string& getLog() const { return log; }

private:
  static const DebugCiphertext& cast(const AbstractCiphertext& other);

  /// Applies `op` to c1, then to c2, then verifies the pair under `entry`.
  template <typename Op>
  void onBothSides(const std::string& entry, Op op);
  // A ciphertext operation on both sides, by its argument, logged as `entry`.
  void pair(const char* entry, void (AbstractCiphertext::*op)(const AbstractCiphertext&),
            const AbstractCiphertext& other);
  void pair(const char* entry, void (AbstractCiphertext::*op)(const AbstractPlaintext&),
            const AbstractPlaintext& other);
  void pair(const char* entry, void (AbstractCiphertext::*op)(int), int offset);
  void pair(const char* entry, void (AbstractCiphertext::*op)());

  const DebugContext& debugContext;
  std::shared_ptr<AbstractCiphertext> c1;
  std::shared_ptr<AbstractCiphertext> c2;
  std::string log;
};

} // namespace norvanta
