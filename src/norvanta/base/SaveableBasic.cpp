/*
 * Supplies the fallbacks for a class that overrides neither printing nor its user-facing name: an
 * optional title followed by a fixed line without a newline, and a generic noun.
 */
#include "norvanta/base/SaveableBasic.h"
#include "norvanta/base/PrintUtils.h"

namespace norvanta {

SaveableBasic::~SaveableBasic() = default;

void SaveableBasic::debugPrint(const std::string& title, Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "SaveableBasic", title);
    out << std::endl;
  }
  out << "Object (detailed printing not implemented yet)";
}

std::string SaveableBasic::getSavedObjectName() const { return "saved object"; }

} // namespace norvanta
