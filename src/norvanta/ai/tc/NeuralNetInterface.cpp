/*
 * Defines the interface's virtual destructor, which does no work of its own.
 */
#include "norvanta/ai/tc/NeuralNetInterface.h"

namespace norvanta {

NeuralNetInterface::~NeuralNetInterface() = default;

} // namespace norvanta
