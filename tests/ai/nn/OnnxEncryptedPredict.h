#pragma once

#include "ai/nn/EncryptedRoundTrip.h"
#include "ai/nn/MockupProfile.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <memory>
#include <string>
#include <vector>

namespace norvanta::testutil {

// The names of the modes that an encrypted network offers for plain.
inline std::vector<std::string> offeredModes(const NeuralNetPlain& plain,
                                             const HeConfigRequirement& req)
{
  const auto he = HeContext::create("Mockup_Mockup", req);
  std::vector<std::string> names;
  for (const ModelMode& mode : NeuralNet(*he).getModelModes(plain))
    names.push_back(mode.name);
  return names;
}

// Builds plain under the mode and layout on the simulator and predicts x encrypted, as
// a client would: encode and encrypt, predict, decrypt and decode.
inline DoubleTensor predictEncrypted(const NeuralNetPlain& plain, const HeConfigRequirement& req,
                                     const std::string& mode, const TTShape& layout,
                                     const std::shared_ptr<const DoubleTensor>& x)
{
  const auto he = HeContext::create("Mockup_Mockup", req);
  auto net = std::make_shared<NeuralNet>(*he);
  net->encodeEncrypt(plain, testutil::mockupProfile(req, layout, mode));
  return predictThroughEncoder(*he, *net, x);
}

} // namespace norvanta::testutil
