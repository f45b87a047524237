/*
 * Fits an Aml model on Lattigo ciphertexts and compares the decrypted risks with the plain
 * model's; without NORVANTA_HAVE_LATTIGO it compiles to nothing.
 */
#ifdef NORVANTA_HAVE_LATTIGO

// Risk propagation under real encryption, through both orientations.

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/aml/Aml.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/aml/AmlTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;

TEST(AmlLattigoTest, TwoIterationsMatchThePlainPropagation)
{
  const HeProfile profile = testutil::amlProfile(1024, 8, "Lattigo_CKKS");
  auto he = HeContext::create("Lattigo_CKKS", profile.getHeConfigRequirement());
  const auto plain = testutil::amlPlain(40, 2, testutil::randomTransfers(40, 60));
  Aml model(*he);
  model.encodeEncrypt(*plain, profile);
  const auto risks = testutil::randomRisks(40);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {risks});
  model.fit(in.getBatch(0).getItems(), nullptr);
  // The propagation runs here, after the batch is collected, so decrypting has to wait for it.
  model.fitEnd();
  plain->fit({risks});
  // CKKS arithmetic is approximate, hence a wider tolerance than the simulator tests use.
  plain->compareWeights(*model.decryptDecode(), false, 1e-4);
}

#endif
