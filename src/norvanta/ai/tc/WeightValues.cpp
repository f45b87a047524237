/*
 * Rejects weights that are not finite in single precision. The circuit overload of validate passes
 * each plain weight tensor of each node to the tensor overload, which throws at the first bad
 * entry, so a normal return means that every entry was within range.
 */
#include "norvanta/ai/tc/WeightValues.h"

#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/math/DoubleTensor.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace norvanta {

double WeightValues::maxMagnitude() { return std::numeric_limits<float>::max(); }

void WeightValues::validate(const DoubleTensor& values, const std::string& layer,
                            const std::string& tensor)
{
  const double* v = values.data();
  const double max = maxMagnitude();
  for (int i = 0; i < values.size(); ++i) {
    // Written so that NaN fails too.
    if (std::abs(v[i]) <= max)
      continue;
    // The storage runs over the first index fastest.
    std::string at = "[";
    // Turns the flat index into one index per dimension, as in a number with mixed bases. For
    // shape [2, 3] and i = 3, 3 % 2 gives 1 and leaves 1, then 1 % 3 gives 1, so the position is
    // [1, 1].
    int rest = i;
    for (int d : values.getShape()) {
      at += (at.size() > 1 ? ", " : "") + std::to_string(rest % d);
      rest /= d;
    }
    at += "]";
    std::ostringstream msg;
    // Nine significant digits are enough to tell any two floats apart.
    msg.precision(9);
    msg << "layer " << layer << ", tensor " << tensor << ": the entry at " << at << " is "
        << v[i]
        << ", while a weight must be a finite number within the single-precision range (|w| <= "
        << max << "), as the model's maker computes with it";
    throw std::invalid_argument(msg.str());
  }
}

void WeightValues::validate(const TensorCircuit& circuit)
{
  for (int n = 0; n < circuit.getNumNodes(); ++n) {
    const TcNode& node = circuit.getNode(n);
    const std::vector<DoubleTensor>& weights = node.getPlainWeights();
    const std::vector<std::string>& names = node.getWeightNames();
    for (size_t i = 0; i < weights.size(); ++i)
      validate(weights[i], node.getName(),
               i < names.size() ? names[i] : "number " + std::to_string(i));
  }
}

} // namespace norvanta
