#pragma once

// A configurable plain model family for the tests of the plain model base and of
// discovery.

#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <array>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta::testutil {

class StubPlainModel : public PlainModel
{
public:
  enum class Refusal
  {
    NONE,
    STD_EXCEPTION,
    OTHER_EXCEPTION,
  };

  explicit StubPlainModel(std::string name = "StubPlain", Refusal refusal = Refusal::NONE)
      : name(std::move(name)), refusal(refusal)
  {}

  std::string getClassName() const override { return name; }
  std::vector<PlainShape> getInputsPlainTensorMetadata() const override { return inputs; }
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext&) const override { return nullptr; }

  std::string name;
  Refusal refusal;
  std::vector<PlainShape> inputs = {PlainShape({-1, 3}, 0)};
  // When set, doInitFromFiles records the names instead of opening the files.
  bool recordFileNamesOnly = false;
  // What the family step received: file names and the full content of each stream.
  std::vector<std::string> receivedFiles;
  std::vector<std::string> receivedContents;
  bool sawInitialized = false;
  int fitCalls = 0;

protected:
  void doInit(const PlainModelHyperParams&, const Streams& streams, const std::vector<std::string>& files) override
  {
    sawInitialized = isInitialized();
    receivedFiles = files;
    receivedContents.clear();
    for (const auto& s : streams)
      receivedContents.emplace_back(std::istreambuf_iterator<char>(*s), std::istreambuf_iterator<char>());
    if (refusal == Refusal::STD_EXCEPTION)
      throw std::runtime_error(name + " refuses these files");
    if (refusal == Refusal::OTHER_EXCEPTION)
      throw 42;
  }

  void doInitFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files) override
  {
    if (recordFileNamesOnly)
      doInit(hp, {}, files);
    else
      PlainModel::doInitFromFiles(hp, files);
  }

  Outputs predictImpl(const Inputs& in) const override
  {
    Outputs out;
    for (const auto& t : in)
      out.push_back(std::make_shared<DoubleTensor>(*t));
    return out;
  }

  void fitImpl(const Inputs&) override { ++fitCalls; }
};

// Empties the registry for a test and puts the families back afterwards.
class RegistrySwap
{
public:
  RegistrySwap()
  {
    for (int i = 0; i < PlainModelRegistry::NUM_FAMILIES; ++i)
      saved[i] = PlainModelRegistry::setFactory(static_cast<PlainModelFamily>(i), nullptr);
  }
  ~RegistrySwap()
  {
    for (int i = 0; i < PlainModelRegistry::NUM_FAMILIES; ++i)
      PlainModelRegistry::setFactory(static_cast<PlainModelFamily>(i), saved[i]);
  }
  RegistrySwap(const RegistrySwap&) = delete;
  RegistrySwap& operator=(const RegistrySwap&) = delete;

private:
  std::array<PlainModelRegistry::Factory, PlainModelRegistry::NUM_FAMILIES> saved;
};

} // namespace norvanta::testutil
