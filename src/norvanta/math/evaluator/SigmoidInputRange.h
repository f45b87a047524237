#pragma once

#include "norvanta/math/evaluator/FunctionEvaluator.h"

namespace norvanta {

/// The half-width b of the inputs [-b, b] on which a sigmoid polynomial approximates the
/// logistic sigmoid: 7, 7.7 and 7.8 for degrees 3, 7 and 9. Beyond it the polynomial
/// runs away from the sigmoid (the degree-9 one is off by 3.5 at 10).
/// @throws std::invalid_argument for a type outside the enumeration.
double sigmoidInputBound(SigmoidType type);

} // namespace norvanta
