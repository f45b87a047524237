/*
 * Stores the model reference and a copy of the requirements, while asking for a profile ends in a
 * std::logic_error.
 */
#include "norvanta/ai/HeProfileOptimizer.h"

#include <stdexcept>

namespace norvanta {

HeProfileOptimizer::HeProfileOptimizer(const PlainModel& plain, const HeRunRequirements& req)
    : plain(plain), req(req)
{
}

std::optional<HeProfile> HeProfileOptimizer::getOptimizedProfile() const
{
  throw std::logic_error(
      "HeProfileOptimizer::getOptimizedProfile - the profile search is not available yet");
}

} // namespace norvanta
