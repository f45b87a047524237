#pragma once

// Fixtures of the profile optimiser tests: a lattigo context option whose measured
// costs are a formula over the measures keys, so that every estimate can be worked
// out by hand, and TestLinear variants with chosen modes that count their dry runs.

#include "TestLinear.h"

#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/RunStats.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta::testutil {

// Time of an operation and size of an object, by chain index and slot count.
using TimeFormula = std::function<int64_t(int op, int chainIndex, int slots)>;
using SizeFormula = std::function<int64_t(int type, int chainIndex, int slots)>;

// By default an operation costs (op + 1) microseconds per 512 slots at every chain
// index, and an object (type + 1) * 1000 bytes per 512 slots. Over any backend, whose
// stored measures may leave operations out (bootstrapping, say).
template <class Backend>
class FormulaOptionOf : public Backend
{
public:
  FormulaOptionOf() = default;
  FormulaOptionOf(TimeFormula time, SizeFormula size) : time(std::move(time)), size(std::move(size))
  {
  }

  std::map<std::string, int64_t> getEstimatedMeasures() const override
  {
    std::map<std::string, int64_t> res;
    for (int slots = 512; slots <= 32768; slots *= 2)
      for (int ci = 0; ci <= RunStats::MAX_CHAIN_INDEX; ++ci) {
        for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
          res[RunStats::getTimeKey(RunStats::OperationType(op), ci, slots, DEVICE_CPU)] =
              time(op, ci, slots);
        for (int type = 0; type < RunStats::NUM_OBJECT_TYPES; ++type)
          res[RunStats::getSizeKey(RunStats::ObjectType(type), ci, slots)] =
              size(type, ci, slots);
      }
    return res;
  }

private:
  TimeFormula time = [](int op, int, int slots) { return int64_t(op + 1) * (slots / 512); };
  SizeFormula size = [](int type, int, int slots) {
    return int64_t(type + 1) * 1000 * (slots / 512);
  };
};

using FormulaOption = FormulaOptionOf<LattigoContext>;

// TestLinear with the modes given, a count of its HE models (one per dry run, plus
// one for the list of modes) and a layout on which its encoding throws.
class ModesLinearPlain;

class ModesLinear : public TestLinear
{
public:
  ModesLinear(const HeContext& he, const ModesLinearPlain& plain) : TestLinear(he), plain(plain) {}
  std::vector<ModelMode> getModelModes(const PlainModel&) const override;
  void init(const PlainModel& plainModel, const HeProfile& prof,
            const PlainInputs& inputs) override;

private:
  const ModesLinearPlain& plain;
};

class ModesLinearPlain : public TestLinearPlain
{
public:
  std::vector<ModelMode> modes = {TestLinear::linearMode()};
  std::string failOnLayout;
  mutable std::atomic<int> heModels{0};

  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override
  {
    ++heModels;
    return std::make_shared<ModesLinear>(he, *this);
  }
};

inline std::vector<ModelMode> ModesLinear::getModelModes(const PlainModel&) const
{
  return plain.modes;
}

inline void ModesLinear::init(const PlainModel& plainModel, const HeProfile& prof,
                              const PlainInputs& inputs)
{
  if (!plain.failOnLayout.empty() && prof.getTileLayout().tileLayoutToString() == plain.failOnLayout)
    throw std::domain_error("no dry run on " + plain.failOnLayout);
  // TestLinear does not bootstrap: under a bootstrappable profile its inputs and
  // weights start at the chain index that bootstrapping reaches.
  if (prof.getHeConfigRequirement().bootstrappable)
    for (HeTensorMetadata& m : inputsHeTensorMetadata)
      m.chainIndex = prof.getBaseChainIndex();
  TestLinear::init(plainModel, prof, inputs);
}

inline std::shared_ptr<ModesLinearPlain> modesLinearPlain(int k = 1)
{
  auto plain = std::make_shared<ModesLinearPlain>();
  plain->k = k;
  PlainModelHyperParams hp;
  plain->init(hp, {}, {});
  return plain;
}

// Run requirements with the single option given, simulator-cheap defaults.
inline HeRunRequirements optimizerRequirements(std::shared_ptr<const HeContext> option)
{
  HeRunRequirements req;
  req.setHeContextOptions({std::move(option)});
  return req;
}

} // namespace norvanta::testutil
