/*
 * Prints a message for debugging from one copy of its values: a summary line with device, bit
 * usage and largest magnitude, then the values when the verbosity asks for them.
 */
#include "norvanta/hebase/impl/AbstractMessage.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/impl/SummaryPrint.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"

#include <algorithm>

namespace norvanta {

AbstractMessage::~AbstractMessage() = default;

void AbstractMessage::debugPrint(const std::string& title, Verbosity verbosity,
                                 std::ostream& out) const
{
  NorvantaTimer::ScopedPush timer("AbstractMessage::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  const HeTraits& traits = he.getTraits();
  PrintUtils::printTitle(out, "AbstractMessage", title);
  bool devicePrinted = false;
  if (traits.supportsGpu()) {
    out << "," << " current device=" << PrintUtils::deviceToString(getCurrentDevice());
    devicePrinted = true;
  }
  std::vector<std::complex<double>> vals = getValues();
  // Starts at 0, so an empty message reports 0; std::abs of a complex value is its modulus, so
  // 3+4i counts as 5, not as 4.
  double maxAbs = 0;
  for (const auto& v : vals)
    maxAbs = std::max(maxAbs, std::abs(v));
  printBitUsage(out, traits, devicePrinted, [&] { return maxAbs; });
  out << " max value=" << maxAbs << std::endl;
  if (verbosity == VERBOSITY_LOW)
    return;
  PrintUtils::printComplexArray(out, vals);
  out << std::endl;
}

} // namespace norvanta
