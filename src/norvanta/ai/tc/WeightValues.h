#pragma once

#include <string>

namespace norvanta {

class DoubleTensor;
class TensorCircuit;

/// The values that a network's weights may take when they come from a model file.
///
/// The makers of the model formats (Keras's HDF5 files, ONNX's float initializers) store
/// and compute in single precision, where NaN and infinities poison every result and a
/// number beyond the largest single-precision value (about 3.4e38) is already an
/// infinity. Read into doubles, such a value would load and make the plain prediction
/// NaN or infinite; so a weight must be a finite number within the single-precision
/// range, whatever the width it was stored at.
namespace WeightValues {

/// The largest magnitude a weight may have: that of the largest finite float.
double maxMagnitude();

/// @throws std::invalid_argument naming the layer, the tensor, the index and the value
///         of the first entry that is NaN, infinite or beyond maxMagnitude().
void validate(const DoubleTensor& values, const std::string& layer, const std::string& tensor);

/// validate() for every plain weight of every node, the layer being the node's name and
/// the tensor its weight's name.
void validate(const TensorCircuit& circuit);

} // namespace WeightValues

} // namespace norvanta
