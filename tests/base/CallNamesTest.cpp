/*
 * Pins how C++ call names turn into Python ones: words split at capitals, "::" becomes a dot, and
 * the class name before it keeps its capitals. callName() converts only while
 * setPythonCallNames(true) is in force.
 */
#include "norvanta/base/CallNames.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace norvanta;

TEST(CallNamesTest, EachCapitalStartsAWordOfThePythonName)
{
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"setMaxInferenceMemory", "set_max_inference_memory"},
      {"optimizeForBatchSize", "optimize_for_batch_size"},
      {"encodeEncrypt", "encode_encrypt"},
      {"fit", "fit"},
      {"ModelIoEncoder::decryptDecodeOutputs", "ModelIoEncoder.decrypt_decode_outputs"},
      {"HeModel::fit", "HeModel.fit"},
      {"", ""},
  };
  for (const auto& [cpp, python] : cases)
    EXPECT_EQ(pythonCallName(cpp), python) << cpp;
}

TEST(CallNamesTest, MessagesNameCallsAsTheRunningProgramDoes)
{
  EXPECT_EQ(callName("setMaxModelMemory"), "setMaxModelMemory");
  setPythonCallNames(true);
  EXPECT_EQ(callName("setMaxModelMemory"), "set_max_model_memory");
  EXPECT_EQ(callName("EncryptedData::addBatch"), "EncryptedData.add_batch");
  // The setting outlasts the call, so it is put back for the tests that run after this one.
  setPythonCallNames(false);
  EXPECT_EQ(callName("setMaxModelMemory"), "setMaxModelMemory");
}
