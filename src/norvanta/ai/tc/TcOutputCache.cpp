/*
 * Guards and counts the reads of a node's cached output. A read first passes checkConsumable and
 * only then lowers the count, so a refused one changes nothing.
 */
#include "norvanta/ai/tc/TcOutputCache.h"

#include "norvanta/ai/tc/TcNode.h"

#include <stdexcept>

namespace norvanta {

void TcOutputCache::checkConsumable(const TcNode& owner, int times) const
{
  if (!(remainingConsumers >= times))
    throw std::runtime_error("Can not consume the output of TcNode " + owner.getStringId() +
                             " because the number of remaining consumers is not positive.");
  if (!output)
    throw std::runtime_error("Can not consume the output of TcNode " + owner.getStringId() +
                             " because it does not have a cached output.");
}

std::shared_ptr<const CTileTensor> TcOutputCache::consume(const TcNode& owner, bool release)
{
  checkConsumable(owner, 1);
  --remainingConsumers;
  // Copied before the reset, so that the last consumer still receives the tensor.
  std::shared_ptr<const CTileTensor> res = output;
  if (remainingConsumers == 0 && release)
    output.reset();
  return res;
}

} // namespace norvanta
