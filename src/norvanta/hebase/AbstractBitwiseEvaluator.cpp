/*
 * Defines the interface's virtual destructor out of line, in one translation unit.
 */
#include "norvanta/hebase/AbstractBitwiseEvaluator.h"

namespace norvanta {

AbstractBitwiseEvaluator::~AbstractBitwiseEvaluator() = default;

} // namespace norvanta
