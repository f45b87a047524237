#include "ai/conformance/ModelContracts.h"
#include "base/TestHelpers.h"
#include "ai/conformance/ModelFamilies.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using namespace norvanta::conformance;

// One contract, kept by every model family on every backend: the encrypted model
// predicts what the plain one predicts, within the family's precision; a saved model
// loads and saves again to the same bytes; a refused call leaves the model as it was;
// and an encrypted training step meets the plain one.

namespace {

using Param = std::tuple<Family, std::string>;

class ModelConformance : public testing::TestWithParam<Param>
{
protected:
  const Family& family() const { return std::get<0>(GetParam()); }
  const std::string& backend() const { return std::get<1>(GetParam()); }

  // The reason the family does not keep a contract on this backend, if any.
  std::optional<std::string> excused(const std::string& contract) const
  {
    for (const std::string& key : {contract + "@" + backend(), contract}) {
      const auto it = family().exceptions.find(key);
      if (it != family().exceptions.end())
        return it->second;
    }
    return std::nullopt;
  }

  // The case the save and refusal contracts build: prediction, or training for a
  // family that only trains.
  const ModelCase& anyCase() const { return family().predict ? *family().predict : *family().fit; }

  PlainModel::Inputs plainInputs(const ModelCase& c) const
  {
    return c.plainInputs ? c.plainInputs() : c.inputs();
  }
};

std::string nameOf(const testing::TestParamInfo<Param>& info)
{
  return std::get<0>(info.param).name + "_" + std::get<1>(info.param);
}

} // namespace

TEST_P(ModelConformance, EncryptedPredictionMeetsThePlainOne)
{
  if (const auto why = excused("predict"))
    GTEST_SKIP() << *why;
  const ModelCase& c = *family().predict;
  const Built b(c, backend());
  const auto got = b.predict(c.inputs());
  const auto want = b.plain->predict(plainInputs(c)).at(0);
  expectWithin(*got, *want, c.precision);
}

TEST_P(ModelConformance, ASavedModelLoadsAndSavesToTheSameBytes)
{
  if (const auto why = excused("save"))
    GTEST_SKIP() << *why;
  const Built b(anyCase(), backend());
  const std::string bytes = bytesOf(*b.model);
  std::istringstream in(bytes);
  const std::shared_ptr<HeModel> loaded = loadHeModel(*b.he, in);
  EXPECT_EQ(loaded->getClassNameImpl(), b.model->getClassNameImpl());
  EXPECT_TRUE(bytesOf(*loaded) == bytes) << "the second save differs from the first";
  if (family().predict) {
    // The loaded model predicts as the plain one, through the saved model's encoder.
    const ModelCase& c = anyCase();
    const EncryptedData in = b.encrypt(b.model->createModelIoEncoder(), c.inputs());
    expectWithin(*b.predict(*loaded, in), *b.plain->predict(plainInputs(c)).at(0), c.precision);
  }
}

TEST_P(ModelConformance, ARefusedCallLeavesTheModelAsItWas)
{
  if (const auto why = excused("refused"))
    GTEST_SKIP() << *why;
  const ModelCase& c = anyCase();
  const Built b(c, backend());
  const std::string before = bytesOf(*b.model);
  const ModelIoEncoder encoder = b.model->createModelIoEncoder();
  const HeModel::CInputs items = b.encrypt(encoder, c.inputs()).getBatch(0).getItems();

  // An input of a shape the model was not built for.
  TTShape otherShape({2, b.he->slotCount() / 2});
  otherShape.setOriginalSizes({2, 3});
  auto other = std::make_shared<CTileTensor>(*b.he);
  TTEncoder(*b.he).encodeEncrypt(*other, otherShape, DoubleTensor({2, 3}));
  HeModel::CInputs extra = items;
  extra.push_back(items.at(0));

  const struct
  {
    const char* what;
    HeModel::CInputs inputs;
  } refused[] = {{"no input", {}},
                 {"one input too many", extra},
                 {"an input of another shape", {other}}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    // A model that takes two inputs (samples and labels) refuses one for its count.
    if (r.inputs.size() == 1 && items.size() != 1)
      continue;
    EXPECT_ANY_THROW(b.model->predict(r.inputs));
    EXPECT_TRUE(bytesOf(*b.model) == before) << "the refused call changed the model";
  }
  if (!b.model->isFitMode()) {
    EXPECT_ANY_THROW(b.model->fit(items, nullptr));
    EXPECT_TRUE(bytesOf(*b.model) == before) << "the refused fit changed the model";
  }
  if (family().predict)
    expectWithin(*b.predict(c.inputs()), *b.plain->predict(plainInputs(c)).at(0),
                 c.precision);
}

TEST_P(ModelConformance, EncryptedTrainingMeetsThePlainTraining)
{
  if (const auto why = excused("fit"))
    GTEST_SKIP() << *why;
  expectTrainingMeetsThePlainOne(family(), backend());
}

INSTANTIATE_TEST_SUITE_P(Families, ModelConformance,
                         testing::Combine(testing::ValuesIn(allFamilies()),
                                          testing::ValuesIn(allBackends())),
                         nameOf);
