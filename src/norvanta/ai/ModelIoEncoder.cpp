#include "norvanta/ai/ModelIoEncoder.h"

#include <stdexcept>
#include <string>

namespace norvanta {

void ModelIoEncoder::validateNumInputs(int numGiven, int numRequired)
{
  if (numGiven != numRequired)
    throw std::runtime_error("The model requires " + std::to_string(numRequired) + " input(s), " +
                             std::to_string(numGiven) + " input(s) given");
}

} // namespace norvanta
