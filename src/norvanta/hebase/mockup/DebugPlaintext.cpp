/*
 * Keeps one plaintext of each inner context and moves the two together. Setters, saving and
 * loading run on p1 and then on p2, while getters ask p1 alone. Their answers therefore speak for
 * both halves only while the halves are changed in step.
 */
#include "norvanta/hebase/mockup/DebugPlaintext.h"
#include "norvanta/hebase/mockup/DebugContext.h"

#include <stdexcept>

namespace norvanta {

DebugPlaintext::DebugPlaintext(const DebugContext& he, std::shared_ptr<AbstractPlaintext> p1,
                               std::shared_ptr<AbstractPlaintext> p2)
    : AbstractPlaintext(he), debugContext(he), p1(std::move(p1)), p2(std::move(p2))
{
  // The parameters have the same names and were moved from in the initialiser list, so the test
  // must go through this-> to see the members.
  if (!this->p1 || !this->p2)
    throw std::invalid_argument("DebugPlaintext: both inner plaintexts must be given");
}

// Copying the pointers would leave two pairs sharing the same inner plaintexts, so each side is
// cloned.
DebugPlaintext::DebugPlaintext(const DebugPlaintext& src)
    : AbstractPlaintext(src), debugContext(src.debugContext), p1(src.p1->doClone()),
      p2(src.p2->doClone())
{
}

DebugPlaintext::~DebugPlaintext() = default;

void DebugPlaintext::debugPrint(const std::string& title, Verbosity verbosity,
                                std::ostream& out) const
{
  p1->debugPrint("p1: " + title, verbosity, out);
  p2->debugPrint("p2: " + title, verbosity, out);
}

std::shared_ptr<AbstractPlaintext> DebugPlaintext::doClone() const
{
  return std::make_shared<DebugPlaintext>(*this);
}

std::streamoff DebugPlaintext::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  p1->save(out);
  p2->save(out);
  return out.tellp() - start;
}

std::streamoff DebugPlaintext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  // The order must match save, since no marker is written here between the two halves.
  p1->load(in);
  p2->load(in);
  return in.tellg() - start;
}

void DebugPlaintext::setChainIndex(int chainIndex)
{
  p1->setChainIndex(chainIndex);
  p2->setChainIndex(chainIndex);
}

int DebugPlaintext::getChainIndex() const
{
  return p1->getChainIndex();
}

void DebugPlaintext::setScale(double scale)
{
  p1->setScale(scale);
  p2->setScale(scale);
}

double DebugPlaintext::getScale() const
{
  return p1->getScale();
}

bool DebugPlaintext::isEmpty() const { return p1->isEmpty(); }

int DebugPlaintext::slotCount() const
{
  return debugContext.slotCount();
}

} // namespace norvanta
