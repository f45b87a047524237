/*
 * Defines the evaluator interface's virtual destructor out of line, giving it one home.
 */
#include "norvanta/ai/decision_tree/DTreeNodeEvaluator.h"

namespace norvanta {

DTreeNodeEvaluator::~DTreeNodeEvaluator() = default;

} // namespace norvanta
