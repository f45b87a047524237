// The overhead of the HE model framework over the calls it wraps, on the lattigo
// backend: the I/O encoder's encryption of a data set against the tile-tensor encoder
// calls on the same batches, prediction against the family's own inference on the same
// prepared inputs, and the data-packing description against the preprocessing and
// batch cutting of a real input of the same size, which its index tensors repeat.

#include "../tests/ai/TestLinear.h"
#include "BenchUtils.h"
#include "norvanta/ai/BatchUtils.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/math/tiletensor/DataPacking.h"

#include <cstdio>

using namespace norvanta;

int main()
{
  // 8192 slots as 64 samples of 128 features.
  const std::vector<int> tiles = {64, 128};
  // The profile takes the requirement the backend's preset actually offers.
  const auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement(8192, 3, 30, 10));
  const HeProfile profile =
      HeProfile::createForTest(he->getHeConfigRequirement(), TTShape(tiles), "linear", 0, false,
                               false, NONE, "Lattigo_CKKS");
  auto plain = std::make_shared<testutil::TestLinearPlain>();
  plain->n = 128;
  plain->w.assign(128, 0.01);
  plain->init(PlainModelHyperParams(), {}, {});
  testutil::TestLinear model(*he);
  model.encode(*plain, profile);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  const auto impl = encoder.getImpl();
  const HeTensorMetadata& meta = impl->getInputsHeTensorMetadata().at(0);
  const auto x = testutil::linearSamples(256, 128);
  const auto batches = BatchUtils::extractBatches({x}, 0, 64);
  const TTEncoder tt(*he);

  bench::printAlternatingComparison(
      "encodeEncrypt_256x128", "ModelIoEncoder",
      [&] {
        EncryptedData d(*he);
        encoder.encodeEncrypt(d, {x});
      },
      "TTEncoder",
      [&] {
        for (const auto& b : batches) {
          CTileTensor c(*he);
          tt.encodeEncrypt(c, meta.ttShape, *b.at(0), meta.chainIndex);
        }
      },
      9);
  std::fflush(stdout);

  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {x});
  const auto items = data.getBatch(0).getItems();
  const auto prepared = model.reinterpretInputs(model.validateCiAndBootstrapInputs(items));
  bench::printAlternatingComparison(
      "predict_64x128", "HeModel::predict", [&] { model.predict(items); }, "predictImpl",
      [&] { model.predictImpl(prepared); }, 9);
  std::fflush(stdout);

  // A million elements: 7813 samples of 128 features.
  const int rows = 7813;
  const auto big = testutil::linearSamples(rows, 128);
  bench::printAlternatingComparison(
      "getDataPacking_1e6", "getDataPacking", [&] { impl->getDataPacking(rows); },
      "preprocess+extractBatches",
      [&] { BatchUtils::extractBatches(impl->preprocess({big}, false), 0, 64); }, 5);
  std::fflush(stdout);
  return 0;
}
