#pragma once

// What the contracts of the model families share: a model built on a fresh context,
// the comparison of results, and the training contract, which the heavy suite runs
// too, on the backends where a training step takes gigabytes.

#include "ai/conformance/ModelFamilies.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace norvanta::conformance {

// A plain model and the HE model built from it on a fresh context.
struct Built
{
  std::shared_ptr<HeContext> he;
  std::shared_ptr<PlainModel> plain;
  std::shared_ptr<HeModel> model;

  Built(const ModelCase& c, const std::string& backend)
  {
    const HeProfile profile = c.profile(backend);
    he = HeContext::create(backend, profile.getHeConfigRequirement());
    plain = c.plain();
    model = plain->getEmptyHeModel(*he);
    if (profile.getIsModelEncrypted())
      model->encodeEncrypt(*plain, profile);
    else
      model->encode(*plain, profile);
  }

  EncryptedData encrypt(const ModelIoEncoder& encoder, const PlainModel::Inputs& inputs) const
  {
    EncryptedData in(*he);
    encoder.encodeEncrypt(in, inputs);
    return in;
  }

  // The decrypted output of `predictor` (the model or one loaded from it) through the
  // model's own encoder.
  std::shared_ptr<const DoubleTensor> predict(const HeModel& predictor,
                                              const EncryptedData& in) const
  {
    EncryptedData out(*he);
    predictor.predict(out, in);
    return model->createModelIoEncoder().decryptDecodeOutput(out);
  }
  std::shared_ptr<const DoubleTensor> predict(const PlainModel::Inputs& inputs) const
  {
    return predict(*model, encrypt(model->createModelIoEncoder(), inputs));
  }
};

// Every element of got within precision of want; a failure names the worst one.
inline void expectWithin(const DoubleTensor& got, const DoubleTensor& want, double precision)
{
  ASSERT_EQ(got.size(), want.size());
  double worst = 0;
  int at = 0;
  for (int k = 0; k < got.size(); ++k) {
    const double d = std::abs(got.at(k) - want.at(k));
    if (!(d <= worst)) {
      worst = d;
      at = k;
    }
  }
  EXPECT_LE(worst, precision) << "at element " << at << ": " << got.at(at) << " for "
                              << want.at(at);
}

// An encrypted training step of the family on the backend meets the plain one.
inline void expectTrainingMeetsThePlainOne(const Family& family, const std::string& backend)
{
  ASSERT_TRUE(family.fit.has_value()) << "a family that trains names its training case";
  const ModelCase& c = *family.fit;
  const Built b(c, backend);
  const ModelIoEncoder encoder = b.model->createModelIoEncoder();
  b.model->fit(b.encrypt(encoder, c.inputs()), nullptr);
  // The HE model holds its own weights: the plain model it was built from trains alone.
  b.plain->fit(c.plainInputs ? c.plainInputs() : c.inputs());
  family.compareFitted(*b.model->decryptDecode(), *b.plain, c.precision);
}

} // namespace norvanta::conformance
