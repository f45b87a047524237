/*
 * Holds one HE context as a read-only reference plus a pointer that stays null when built from a
 * const context, so a request for changeable access can be refused at run time.
 */
#include "norvanta/math/protocol/impl/MultiPartyUtils.h"
#include "norvanta/hebase/HeContext.h"

#include <stdexcept>

namespace norvanta {

MultiPartyUtils::MultiPartyUtils(const HeContext& he) : he(he), changeableHe(nullptr) {}

MultiPartyUtils::MultiPartyUtils(HeContext* he) : he(*he), changeableHe(he) {}

MultiPartyUtils::~MultiPartyUtils() = default;

HeContext& MultiPartyUtils::getChangeableHeContext() const
{
  if (changeableHe == nullptr)
    throw std::runtime_error(
        "MultiPartyUtils - a key-generation protocol changes its context and needs utilities "
        "obtained from a non-const HE context");
  return *changeableHe;
}

} // namespace norvanta
