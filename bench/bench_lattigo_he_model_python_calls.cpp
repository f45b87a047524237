// The C++ side of bench_lattigo_he_model_python.py: an encrypted model's prediction of
// a saved data set, timed in C++ on the context and model that the script saved, so
// that the script can print its own Python call beside it.
// Prints one line: "predict" and the median seconds.
// Usage: bench_lattigo_he_model_python_calls CONTEXT_FILE MODEL_FILE DATA_FILE REPS
#include "BenchUtils.h"
#include "norvanta/ai/HeModel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace norvanta;

int main(int argc, char** argv)
{
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s CONTEXT_FILE MODEL_FILE DATA_FILE [REPS]\n", argv[0]);
    return 2;
  }
  const int reps = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::shared_ptr<HeContext> he = loadHeContextFromFile(argv[1]);
  const std::shared_ptr<HeModel> model = loadHeModelFromFile(*he, argv[2]);
  const std::shared_ptr<EncryptedData> data = model->loadEncryptedDataFromFile(argv[3]);
  const double seconds = bench::medianSeconds(
      [&] {
        EncryptedData res(*he);
        model->predict(res, *data);
      },
      reps);
  std::printf("predict %.6f\n", seconds);
  return 0;
}
