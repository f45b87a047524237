#pragma once

#include "norvanta/hebase/mockup/MockupContext.h"

#include <memory>

namespace norvanta::testutil {

// A simulator context option with a fixed slot range and depth at most 20, whose completion of a
// bootstrappable requirement is marked by `tag`, so that tests can tell which
// option a derived requirement came from.
class SlotRangeOption : public MockupContext
{
public:
  explicit SlotRangeOption(int tag = 0) : tag(tag) {}

  int getMinSupportedNumSlots() const override { return 4; }
  int getMaxSupportedNumSlots() const override { return 1024; }
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override
  {
    return req.numSlots >= 4 && req.numSlots <= 1024 && req.multiplicationDepth <= 20;
  }
  BootstrapConfig getBootstrapChainIndexesImpl(const HeConfigRequirement&) const override
  {
    BootstrapConfig config;
    config.targetChainIndex = tag;
    return config;
  }

private:
  int tag;
};

inline std::shared_ptr<const HeContext> slotRangeOption(int tag = 0)
{
  return std::make_shared<SlotRangeOption>(tag);
}

} // namespace norvanta::testutil
