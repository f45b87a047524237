#pragma once

#include "norvanta/hebase/HeConfigRequirement.h"
#include "hebase/Requirements.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/MockupMultiParty.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace norvanta {

/// A context with multi-party utilities but no ciphertexts: enough to run the
/// protocols' message flow and saved forms.
class FakeMultiPartyContext : public HeContext
{
public:
  bool isConfigRequirementFeasible(const HeConfigRequirement&) const override { return true; }
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override { throw std::runtime_error("no ciphertexts"); }
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override { throw std::runtime_error("no plaintexts"); }
  std::shared_ptr<AbstractEncoder> getEncoder() const override { throw std::runtime_error("no encoder"); }
  bool hasSecretKey() const override { return false; }
  int slotCount() const override { return 4; }
  int getTopChainIndex() const override { return 0; }
  int getSecurityLevel() const override { return 0; }
  std::string getLibraryName() const override { return "Fake"; }
  std::string getSchemeName() const override { return "Fake"; }
  bool publicFunctionsSupported(const PublicFunctions&) const override { return true; }
  const MultiPartyBackend& getMultiParty() const override
  {
    static const MockupMultiParty backend;
    return backend;
  }
};

/// A fake context of participant `id` with the given key owners, initiator and
/// aggregator.
inline std::shared_ptr<FakeMultiPartyContext>
makeFakeParticipant(int id, const std::vector<int>& keyOwners, int initiator, int aggregator)
{
  return testutil::initialised<FakeMultiPartyContext>(
      testutil::participantOf(HeConfigRequirement(), id, keyOwners, initiator, aggregator));
}

} // namespace norvanta
