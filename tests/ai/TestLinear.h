/*
 * Pairs a plain linear model with an HE model that computes the same polynomial, so that tests can
 * compare the two. The public fields of TestLinearPlain are the settings. TestLinear::init copies
 * what it needs from them and packs the weights as ciphertext or plaintext, and prediction then
 * multiplies by whichever form is there. Saving and loading carry the same state, and a
 * registration by name lets Saveable::load rebuild the model. The helpers at the end supply a
 * matching profile, an initialised plain model and samples.
 */
#pragma once

// A small model family for the tests of the HE model base and the I/O encoder: one
// input [-1, n] with batch dimension 0, y = (x.w + b) squared k times, with its
// weights encoded or encrypted.

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta::testutil {

class TestLinearPlain : public PlainModel
{
public:
  int n = 3;
  // Each squaring doubles the exponent, so k = 2 gives the fourth power; in the HE model it also
  // costs one chain index.
  int k = 1;
  // Needs at least n entries: eval and TestLinear::init read w.at(j) for j below n, which throws
  // on a shorter vector.
  std::vector<double> w = {0.5, -0.25, 0.125};
  double b = 0.1;
  // A size here fixes the batch size ("modelSpecifiedFixedBatchSize").
  int batchSize = -1;
  // The HE model returns its output this many times.
  int numOutputs = 1;
  // One sample without batch dimension.
  bool withoutBatch = false;
  // A batch dimension of size 1 that the HE model packs nowhere.
  bool unmappedBatch = false;
  // Features on tile dimension 0 and samples on dimension 1 (mode "transposed"); such
  // a model encrypts its inputs but does not predict.
  bool transposed = false;
  // The scale factor of the input and output metadata.
  double scale = 1.0;
  // The number of HE initialisations still to refuse.
  mutable int heInitFailures = 0;

  std::string getClassName() const override { return "TestLinearPlain"; }
  std::vector<PlainShape> getInputsPlainTensorMetadata() const override
  {
    // This setting wins over batchSize: the shape is then [1, n] with no batch dimension named.
    if (withoutBatch)
      return {PlainShape({1, n})};
    return {PlainShape({batchSize, n}, 0)};
  }
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  // With the defaults and the row (0.1, 0.05, 0), the sum is 0.1 + 0.05 - 0.0125 = 0.1375, and one
  // squaring gives 0.01890625.
  double eval(const DoubleTensor& x, int row) const
  {
    double y = b;
    for (int j = 0; j < n; ++j)
      y += x.at(row, j) * w.at(j);
    for (int s = 0; s < k; ++s)
      y *= y;
    return y;
  }

protected:
  // Nothing is read from streams or files; the model is defined by its public fields alone.
  void doInit(const PlainModelHyperParams&, const Streams&,
              const std::vector<std::string>&) override
  {
  }
  Outputs predictImpl(const Inputs& in) const override
  {
    // The row count comes from the input itself, not from batchSize, so the same model evaluates a
    // batch of whatever size it is given.
    const int rows = in.at(0)->getShape().at(0);
    auto y = std::make_shared<DoubleTensor>(std::vector<int>{rows, 1});
    for (int r = 0; r < rows; ++r)
      y->at(r, 0) = eval(*in.at(0), r);
    return {y};
  }
  void fitImpl(const Inputs&) override {}
};

class TestLinear : public HeModel
{
public:
  explicit TestLinear(const HeContext& he) : HeModel(he) {}

  std::string getClassNameImpl() const override { return "TestLinear"; }

  static ModelMode linearMode()
  {
    ModelMode m;
    m.name = "linear";
    m.tileDims = 2;
    m.inputsBatchDim = 0;
    m.outputsBatchDim = 0;
    return m;
  }

  // "single": one sample, no batch dimension in the tiles.
  std::vector<ModelMode> getModelModes(const PlainModel&) const override
  {
    ModelMode single;
    single.name = "single";
    single.tileDims = 2;
    ModelMode transposed = linearMode();
    transposed.name = "transposed";
    transposed.inputsBatchDim = 1;
    transposed.outputsBatchDim = 1;
    return {linearMode(), single, transposed};
  }

  void init(const PlainModel& plainModel, const HeProfile& prof, const PlainInputs&) override
  {
    const auto& plain = dynamic_cast<const TestLinearPlain&>(plainModel);
    // Recorded before the refusal below, so a test can inspect what a failing attempt found as
    // well.
    sawOutputsBeforeInit = outputsHeTensorMetadata;
    if (plain.heInitFailures > 0) {
      // The counter is mutable and lives in the plain model, so it goes down through the const
      // reference: with a value of 1 the first attempt throws and the next one goes through.
      --plain.heInitFailures;
      throw std::runtime_error("TestLinear refuses to initialise");
    }
    k = plain.k;
    b = plain.b;
    numOutputs = plain.numOutputs;
    // The weights are encoded at the input's chain index, so both factors of the first product
    // start at the same level.
    ci = inputsHeTensorMetadata.at(0).chainIndex;
    inputsHeTensorMetadata.at(0).scaleFactor = plain.scale;
    if (plain.transposed)
      inputsHeTensorMetadata.at(0).tensorDimensionMapping =
          TensorDimensionMapping::createFromPerm({1, 0});
    if (plain.unmappedBatch)
      inputsHeTensorMetadata.at(0).tensorDimensionMapping =
          TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}}, 2);
    DoubleTensor wt(std::vector<int>{1, plain.n});
    for (int j = 0; j < plain.n; ++j)
      wt.at(0, j) = plain.w.at(j);
    // The single weight row is duplicated along tile dimension 0, so one elementwise product
    // applies it to the samples in all rows of a tile. Dimension 1 keeps the features and takes
    // their real count n.
    TTShape shape = prof.getTileLayout().getWithDuplicatedDim(0);
    shape.getDim(1).setOriginalSize(plain.n);
    const TTEncoder enc(getHeContext());
    // One call fills either wc or wp, and predictImpl and saveImpl tell the two cases apart by
    // which pointer is set.
    if (prof.getIsModelEncrypted()) {
      wc = std::make_shared<CTileTensor>(getHeContext());
      enc.encodeEncrypt(*wc, shape, wt, ci);
    } else {
      wp = std::make_shared<PTileTensor>(getHeContext());
      enc.encode(*wp, shape, wt, ci);
    }
    // In fit mode the output metadata is left as it was.
    if (!isFitMode()) {
      HeTensorMetadata out;
      out.plainShape = getMode().hasInputsBatchDim() ? PlainShape({-1, 1}, 0) : PlainShape({1, 1});
      out.ttShape = prof.getTileLayout();
      out.fillOrigSizesFromPlain();
      out.scaleFactor = plain.scale;
      // One chain index goes to the product with the weights and one to each squaring: an input at
      // 4 with k = 1 gives an output at 2.
      out.chainIndex = ci - 1 - k;
      outputsHeTensorMetadata.assign(numOutputs, out);
    }
  }

  // A fixed answer keyed by chain index; it depends on ci but not on k or on the inputs.
  std::map<int32_t, int32_t> getUsedTiles() const override { return {{ci, 1}, {ci - 1, 2}}; }

  CInputs predictImpl(const CInputs& inputs) const override
  {
    // Kept so that a test can look at the very tensors that arrived. The computation runs on a
    // copy, because the operations below work in place and would otherwise change the caller's
    // input.
    received = inputs;
    auto y = std::make_shared<CTileTensor>(*inputs.at(0));
    if (wc)
      y->multiply(*wc);
    else
      y->multiplyPlain(*wp);
    // Features lie along tile dimension 1, so this sum turns the elementwise products into the
    // inner product x.w; the bias may be added only afterwards, or it would be counted once per
    // slot summed.
    y->sumOverDim(1);
    y->addScalar(b);
    for (int s = 0; s < k; ++s)
      y->square();
    // The outputs all share one tensor: changing one changes the others.
    return CInputs(numOutputs, y);
  }

  void fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata>) override
  {
    // The three fit hooks append to one list, so a test can check their order as well as their
    // number.
    events.push_back("fit");
    CTileTensor t(*inputs.at(0));
    t.square();
  }
  void fitBatchEnd() override { events.push_back("batchEnd"); }
  void fitEnd() override { events.push_back("end"); }

  std::shared_ptr<PlainModel> getPlainModel() const override
  {
    // Returns a plain model with default settings, not one carrying this model's k, b or weights.
    return std::make_shared<TestLinearPlain>();
  }

  mutable CInputs received;
  std::vector<std::string> events;

protected:
  // The order of the fields is the format: loadImpl must read them in the same sequence. A flag
  // goes before each weight tensor, so an absent one takes no further bytes.
  void saveImpl(std::ostream& out) const override
  {
    HeModel::saveImpl(out);
    BinIoUtils::writeInt32(out, k);
    BinIoUtils::writeInt32(out, ci);
    BinIoUtils::writeInt32(out, numOutputs);
    BinIoUtils::writeDouble(out, b);
    BinIoUtils::writeBool(out, wc != nullptr);
    if (wc)
      wc->save(out);
    BinIoUtils::writeBool(out, wp != nullptr);
    if (wp)
      wp->save(out);
  }
  void loadImpl(std::istream& in) override
  {
    HeModel::loadImpl(in);
    k = BinIoUtils::readInt32(in);
    ci = BinIoUtils::readInt32(in);
    numOutputs = BinIoUtils::readInt32(in);
    b = BinIoUtils::readDouble(in);
    if (BinIoUtils::readBool(in)) {
      // The tensor needs its context at construction, before its content can be read. The recorded
      // inputs and events are not part of the saved form.
      wc = std::make_shared<CTileTensor>(getHeContext());
      wc->load(in);
    }
    if (BinIoUtils::readBool(in)) {
      wp = std::make_shared<PTileTensor>(getHeContext());
      wp->load(in);
    }
  }

public:
  std::vector<HeTensorMetadata> sawOutputsBeforeInit;

private:
  int k = 0;
  int ci = 0;
  int numOutputs = 1;
  double b = 0;
  std::shared_ptr<CTileTensor> wc;
  std::shared_ptr<PTileTensor> wp;
};

// Being inline, the variable is one object however many sources include this header, so the name
// is registered once in a program. The header has already been read to find this loader, hence
// loadAfterLoadingHeader.
inline const bool testLinearRegistered = Saveable::internalRegisterSaveable(
    "TestLinear", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto model = std::make_shared<TestLinear>(he);
      model->loadAfterLoadingHeader(in, header);
      return std::shared_ptr<Saveable>(model);
    });

// Defined here because make_shared needs the complete TestLinear, which is declared after the
// plain class.
inline std::shared_ptr<HeModel> TestLinearPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<TestLinear>(he);
}

} // namespace norvanta::testutil

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

namespace norvanta::testutil {

// A simulator profile for TestLinear: slots = product of the layout's tile sizes.
inline HeProfile linearProfile(const std::vector<int>& tiles = {4, 4}, bool encrypted = false,
                               int depth = 4, LazyMode lazy = NONE, bool circuit = false,
                               const std::string& mode = "linear")
{
  int slots = 1;
  for (int t : tiles)
    slots *= t;
  // The batch dimension passed here has to agree with the mode of that name in getModelModes: -1
  // for none, 1 for samples on the second tile dimension, 0 otherwise.
  return HeProfile::createForTest(HeConfigRequirement::insecure(slots, depth, 40, 10),
                                  TTShape(tiles), mode,
                                  mode == "single" ? -1 : (mode == "transposed" ? 1 : 0), encrypted,
                                  circuit, lazy, "Mockup_Mockup");
}

inline std::shared_ptr<TestLinearPlain> linearPlain(bool trainable = false, int batchSize = -1,
                                                    bool withoutBatch = false)
{
  auto plain = std::make_shared<TestLinearPlain>();
  plain->batchSize = batchSize;
  plain->withoutBatch = withoutBatch;
  // A batch size of exactly 1 also selects the mapping that leaves the batch dimension out of the
  // tiles.
  plain->unmappedBatch = batchSize == 1;
  PlainModelHyperParams hp;
  hp.setTrainable(trainable);
  if (batchSize != -1)
    hp.setModelSpecifiedFixedBatchSize(true);
  plain->init(hp, {}, {});
  return plain;
}

// Rows r of the samples: x[r][j] = (r + 1) * 0.1 - j * 0.05.
inline std::shared_ptr<const DoubleTensor> linearSamples(int rows, int n = 3)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{rows, n});
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < n; ++j)
      x->at(r, j) = (r + 1) * 0.1 - j * 0.05;
  return x;
}

} // namespace norvanta::testutil
