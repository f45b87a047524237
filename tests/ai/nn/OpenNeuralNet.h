#pragma once

// The encrypted network with the framework's protected setters opened, to put it in a
// state (a mode, an initialised mark, the verbose hyper-parameter) without a build.

#include "norvanta/ai/nn/NeuralNet.h"

namespace norvanta::testutil {

class OpenNeuralNet : public NeuralNet
{
public:
  using NeuralNet::NeuralNet;
  using HeModel::setMode;
  void setVerbose(bool value) { hyperParams.setVerbose(value); }
  void setMode(const std::string& name, int tileDims)
  {
    ModelMode m;
    m.name = name;
    m.tileDims = tileDims;
    HeModel::setMode(m);
  }
};

} // namespace norvanta::testutil
