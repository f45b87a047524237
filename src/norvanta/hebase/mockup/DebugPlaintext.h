#pragma once

#include "norvanta/hebase/AbstractPlaintext.h"

#include <memory>

namespace norvanta {

class DebugContext;

/// The plaintext of the debugging context: a plaintext of the first context (p1)
/// and one of the second (p2). Queries are answered by p1; changes go to both.
/// Saved form: p1's saved form directly followed by p2's.
class DebugPlaintext : public AbstractPlaintext
{
public:
  /// A pair of `he` holding `p1` and `p2`.
  /// @throws std::invalid_argument if either is null.
  DebugPlaintext(const DebugContext& he, std::shared_ptr<AbstractPlaintext> p1,
                 std::shared_ptr<AbstractPlaintext> p2);

  /// Independent copies of both sides.
  DebugPlaintext(const DebugPlaintext& src);
  ~DebugPlaintext() override;

  /// Prints p1, then p2.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// p1's saved form, then p2's.
  std::streamoff save(std::ostream& out) const override;

  /// Reads p1, then p2; nothing is compared.
  std::streamoff load(std::istream& in) override;

  /// Sets the chain index of p1, then p2.
  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;

  /// p1's chain index.
  int getChainIndex() const override;

  /// Sets the scale of p1, then p2.
  void setScale(double scale) override;

  /// p1's scale.
  double getScale() const override;

  /// The debugging context's slot count.
  int slotCount() const override;

  /// Whether p1 is empty.
  bool isEmpty() const override;

  /// The first plaintext.
  const std::shared_ptr<AbstractPlaintext>& getP1() const { return p1; }

  /// The second plaintext.
  const std::shared_ptr<AbstractPlaintext>& getP2() const { return p2; }

private:
  const DebugContext& debugContext;
  std::shared_ptr<AbstractPlaintext> p1;
  std::shared_ptr<AbstractPlaintext> p2;
};

} // namespace norvanta
