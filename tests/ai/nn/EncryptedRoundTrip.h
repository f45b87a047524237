#pragma once

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <memory>

namespace norvanta::testutil {

// Predicts x through a built network as a client would: its encoder encodes and
// encrypts, the network predicts, the encoder decrypts and decodes.
inline DoubleTensor predictThroughEncoder(const HeContext& he, const NeuralNet& net,
                                          const std::shared_ptr<const DoubleTensor>& x)
{
  const ModelIoEncoder encoder = net.createModelIoEncoder();
  EncryptedData data(he);
  encoder.encodeEncrypt(data, {x});
  EncryptedData out(he);
  net.predict(out, data);
  return *encoder.decryptDecodeOutput(out);
}

} // namespace norvanta::testutil
