/*
 * Gives callers the input half-width of each sigmoid polynomial; the throw after the switch
 * catches integers cast to the enumeration that match no case.
 */
#include "norvanta/math/evaluator/SigmoidInputRange.h"

#include <stdexcept>
#include <string>

namespace norvanta {

double sigmoidInputBound(SigmoidType type)
{
  switch (type) {
  case SIGMOID_DEGREE_3_POLYNOMIAL:
    return 7.0;
  case SIGMOID_DEGREE_7_POLYNOMIAL:
    return 7.7;
  case SIGMOID_DEGREE_9_POLYNOMIAL:
    return 7.8;
  }
  throw std::invalid_argument("There is no sigmoid polynomial of type " +
                              std::to_string(static_cast<int>(type)) + "; the types are 0 to 2");
}

} // namespace norvanta
