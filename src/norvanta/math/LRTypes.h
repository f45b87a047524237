#pragma once

#include <cstdint>

namespace norvanta {

/// The assumed distribution of x in a simple linear regression, which sets the input
/// interval of the approximate inverse of the sum of squared deviations.
enum LRDistribution : int32_t
{
  LR_UNKNOWN_DISTRIBUTION = 0,
  LR_UNIFORM_DISTRIBUTION = 1,
  LR_NORMAL_DISTRIBUTION = 2,
};

/// The activation applied to the linear part of a logistic regression: a sigmoid
/// approximated by a polynomial of degree 3, 7 or 9, the sign, or none.
enum LRActivationType : int32_t
{
  LR_SIGMOID_POLY_3_APPROXIMATION = 0,
  LR_SIGMOID_POLY_7_APPROXIMATION = 1,
  LR_SIGMOID_POLY_9_APPROXIMATION = 2,
  LR_SIGN_ACTIVATION = 3,
  LR_NO_ACTIVATION = 4,
};

} // namespace norvanta
