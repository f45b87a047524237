/*
 * Gives the interface's defaulted destructor its one out-of-line definition.
 */
#include "norvanta/ai/nn/NeuralNetInterface.h"

namespace norvanta {

NeuralNetInterface::~NeuralNetInterface() = default;

} // namespace norvanta
