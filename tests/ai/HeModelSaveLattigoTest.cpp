// One real-encryption run of saving and loading: the server's model and the client's
// context, secret key and I/O encoder go to files, and a fresh process loads them all
// and decrypts the outputs the plain model gives.

#include "ai/TestLinear.h"
#include "base/ScratchDir.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace norvanta {
namespace {

// Carries the scratch directory from the parent test to the child process. Its presence is also
// the switch: without it the child test skips itself, so an ordinary run of the whole binary does
// not fail on files that do not exist.
const char* CHILD_DIR_VAR = "NORVANTA_SAVED_MODEL_DIR";

// Encrypts three samples, predicts and checks the outputs against the plain model.
void expectPlainOutputs(const HeModel& model, const ModelIoEncoder& encoder)
{
  const auto x = testutil::linearSamples(3);
  EncryptedData in(model.getHeContext());
  EncryptedData out(model.getHeContext());
  encoder.encodeEncrypt(in, {x});
  model.predict(out, in);
  const auto y = encoder.decryptDecodeOutput(out);
  const testutil::TestLinearPlain plain;
  // Three samples must give three values in all, one per sample. A different count stops the
  // function here, before the loop indexes the tensor.
  ASSERT_EQ(y->size(), 3);
  for (int r = 0; r < 3; ++r)
    EXPECT_NEAR(y->at(r), plain.eval(*x, r), 1e-3) << r;
}

TEST(HeModelSavedChild, LoadsContextModelAndEncoder)
{
  const char* dir = std::getenv(CHILD_DIR_VAR);
  if (dir == nullptr)
    GTEST_SKIP() << "runs as the child of HeModelSaveLattigo.SavedModelPredictsInAFreshProcess";
  const std::string d(dir);
  // The context is fetched by name alone, with no configuration, so its parameters come from
  // context.bin. It has to be loaded before the model and the encoder, whose loaders take it as an
  // argument; the secret key comes from its own file and is needed to decrypt the outputs.
  auto he = HeContext::getRegisteredHeContext("Lattigo_CKKS");
  he->loadFromFile(d + "/context.bin");
  he->loadSecretKeyFromFile(d + "/secret.bin");
  const auto model = loadHeModelFromFile(*he, d + "/model.bin");
  const auto encoder = loadIoEncoderFromFile(*he, d + "/encoder.bin");
  EXPECT_EQ(model->getClassNameImpl(), "TestLinear");
  expectPlainOutputs(*model, *encoder);
}

TEST(HeModelSaveLattigo, SavedModelPredictsInAFreshProcess)
{
  const auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement(8192, 3, 30, 10));
  // The profile is built from the requirement the created context reports, not from the one asked
  // for above. The tile shape fills the slots: 64 * 128 = 8192.
  const HeProfile profile =
      HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({64, 128}), "linear", 0,
                               true, false, NONE, "Lattigo_CKKS");
  testutil::TestLinear model(*he);
  model.encodeEncrypt(*testutil::linearPlain(), profile);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  expectPlainOutputs(model, encoder);

  const testutil::ScratchDir scratch(false);
  const std::string& dir = scratch.path();
  he->saveToFile(dir + "/context.bin");
  he->saveSecretKeyToFile(dir + "/secret.bin");
  model.saveToFile(dir + "/model.bin");
  encoder.saveToFile(dir + "/encoder.bin");

  char exe[4096];
  // readlink does not terminate the string it writes. Reading at most one byte less than the
  // buffer holds leaves room for the zero set at exe[n].
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  // The quotes keep paths with spaces in one piece. Standard output is redirected first and
  // standard error then joined to it, so both end up in child.log and can be shown on failure.
  const std::string command = std::string(CHILD_DIR_VAR) + "='" + dir + "' '" + exe +
                              "' --gtest_filter=HeModelSavedChild.LoadsContextModelAndEncoder >'" +
                              dir + "/child.log' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream log(dir + "/child.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << text;
  // An exit status of 0 is not enough, because a skipped test or a filter that matches nothing
  // also exits with 0. The log must say that one test passed.
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

} // namespace
} // namespace norvanta
