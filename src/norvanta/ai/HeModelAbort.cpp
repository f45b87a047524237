/*
 * Gives the abort exception its destructor, out of line.
 */
#include "norvanta/ai/HeModelAbort.h"

namespace norvanta {

HeModelAbort::~HeModelAbort() = default;

} // namespace norvanta
