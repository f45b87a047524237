/*
 * Checks how NeuralNetOnnxParser turns ONNX tensors into DoubleTensor values: how elements are
 * converted, how the declared shape is held against the values found, and where external data may
 * lie. The fixture imports a one-node model just to obtain a parser, then passes hand-built
 * tensors to parseTensorContent and looks at either the values or the error text. External data
 * needs a folder to resolve locations against, so that test writes a model and its data files to a
 * scratch folder and opens a second parser on them. The last test runs a stored model through
 * NeuralNetPlain and compares its predictions with stored ones.
 */
#include "OnnxTestModels.h"
#include "SquareActivationNets.h"

#include "base/ScratchDir.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/base/FileUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <unistd.h>

namespace norvanta {
namespace {

using testutil::importModel;
using testutil::errorOf;
using testutil::OnnxModelBuilder;

// Raw data is set in every case; tests of the typed fields add their values to the returned tensor
// afterwards.
onnx::TensorProto tensorOf(int type, const std::vector<int64_t>& dims, const std::string& raw)
{
  onnx::TensorProto t;
  t.set_data_type(type);
  for (int64_t d : dims)
    t.add_dims(d);
  t.set_raw_data(raw);
  return t;
}

// Copies the floats in the host's byte order. ONNX raw data is little-endian, so the expected
// values hold on a little-endian machine.
std::string floatBytes(const std::vector<float>& values)
{
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

std::string doubleBytes(const std::vector<double>& values)
{
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

// An importer of the smallest model, for reading tensors on their own.
class NeuralNetOnnxParserTensorTest : public ::testing::Test
{
protected:
  NeuralNetOnnxParserTensorTest()
  {
    OnnxModelBuilder b;
    b.input("x", {1, 2}).weight("w", {2}, {3, 4});
    b.node("Mul", {"x", "w"}, "y");
    parser = importModel(b, circuit);
  }

  // Flattening drops the shape, so a test that cares about dimensions has to call the parser
  // itself.
  std::vector<double> valuesOf(const onnx::TensorProto& t) const
  {
    DoubleTensor out;
    parser->parseTensorContent(t, out);
    return out.getFlattened(false);
  }

  // Starts from a one-element tensor holding 42, so a parser that resized or wrote to its output
  // before throwing would be caught. Returns the error text for the caller to compare.
  std::string refusal(const onnx::TensorProto& t) const
  {
    DoubleTensor out({1});
    out.at(0) = 42;
    std::string message = errorOf([&] { parser->parseTensorContent(t, out); });
    EXPECT_EQ(out.getShape(), std::vector<int>{1}) << "a refused tensor leaves out as it was";
    EXPECT_EQ(out.at(0), 42);
    return message;
  }

  // Declared before the parser because members are destroyed in reverse order: the circuit the
  // parser was built on outlives it.
  TensorCircuit circuit;
  std::unique_ptr<NeuralNetOnnxParser> parser;
};

// Both counts are strings because the declared one can be a phrase, as in "more than
// 9223372036854775807".
std::string countMessage(const std::string& declared, const std::string& found)
{
  return "Error when parsing tensor: tensor declares a shape with " + declared +
         " values but the actual number of values found is " + found;
}

TEST_F(NeuralNetOnnxParserTensorTest, ElementsOfEveryReadTypeBecomeDoubles)
{
  struct Case
  {
    std::string name;
    onnx::TensorProto tensor;
    std::vector<double> values;
  };
  // Raw data says 7 and 8 while float_data says 1 and 2, so the result shows which source was
  // used.
  onnx::TensorProto typedWins = tensorOf(onnx::TensorProto::FLOAT, {2}, floatBytes({7, 8}));
  typedWins.add_float_data(1);
  typedWins.add_float_data(2);
  onnx::TensorProto typedU64 = tensorOf(onnx::TensorProto::UINT64, {1}, "");
  typedU64.add_uint64_data(UINT64_MAX);
  onnx::TensorProto typedI64 = tensorOf(onnx::TensorProto::INT64, {2}, "");
  typedI64.add_int64_data(-5);
  typedI64.add_int64_data(INT64_MAX);
  // UINT64_MAX is 2^64 - 1, which needs 64 significant bits; a double has 53, so the nearest value
  // is 2^64. INT64_MAX rounds up to 2^63 in the same way.
  const double two64 = std::ldexp(1.0, 64);
  // The order matters, since entries 1 and 4 are picked by index below. With 26 raw bytes, six
  // floats take 24 and the two left over are ignored. The bytes FE FF read as little-endian
  // 0xFFFE, which is -2 signed and 65534 unsigned. BOOL passes an explicit length because its
  // string contains a zero byte.
  const std::vector<Case> cases = {
      {"float_data wins over raw", typedWins, {1, 2}},
      {"24 raw bytes", tensorOf(onnx::TensorProto::FLOAT, {2, 3}, floatBytes({1, 2, 3, 4, 5, 6})),
       {1, 2, 3, 4, 5, 6}},
      {"26 raw bytes",
       tensorOf(onnx::TensorProto::FLOAT, {2, 3}, floatBytes({1, 2, 3, 4, 5, 6}) + "xy"),
       {1, 2, 3, 4, 5, 6}},
      {"order 3 in row-major order",
       tensorOf(onnx::TensorProto::DOUBLE, {2, 3, 2},
                doubleBytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"no dims, one value", tensorOf(onnx::TensorProto::FLOAT, {}, floatBytes({9})), {9}},
      {"INT8", tensorOf(onnx::TensorProto::INT8, {1}, "\xFF"), {-1}},
      {"UINT8", tensorOf(onnx::TensorProto::UINT8, {1}, "\xFF"), {255}},
      {"INT16", tensorOf(onnx::TensorProto::INT16, {1}, "\xFE\xFF"), {-2}},
      {"UINT16", tensorOf(onnx::TensorProto::UINT16, {1}, "\xFE\xFF"), {65534}},
      {"UINT32", tensorOf(onnx::TensorProto::UINT32, {1}, "\xFF\xFF\xFF\xFF"), {4294967295.0}},
      {"UINT64 raw", tensorOf(onnx::TensorProto::UINT64, {1}, std::string(8, '\xFF')), {two64}},
      {"UINT64 typed", typedU64, {two64}},
      {"INT64 typed", typedI64, {-5, 9223372036854775807.0}},
      {"BOOL", tensorOf(onnx::TensorProto::BOOL, {3}, std::string("\x01\x00\x01", 3)), {1, 0, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(valuesOf(c.tensor), c.values) << c.name;
  // One output serves two calls, so the second must replace the order 0 shape left by the first.
  // In row-major order, element (1, 0) of a 2 by 3 tensor is at index 3, the value 4.
  DoubleTensor out;
  parser->parseTensorContent(cases[4].tensor, out);
  EXPECT_EQ(out.order(), 0);
  parser->parseTensorContent(cases[1].tensor, out);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(out.at(1, 0), 4);
}

TEST_F(NeuralNetOnnxParserTensorTest, BadTypesAndCountsAreRefusedBeforeAllocating)
{
  // Holds one value for its one declared element, so the type is the only ground for refusal.
  onnx::TensorProto half = tensorOf(onnx::TensorProto::FLOAT16, {1}, "");
  half.add_int32_data(1);
  // The value sits in int32_data, and the expected count of 0 shows that it is not counted for
  // INT8.
  onnx::TensorProto int8Typed = tensorOf(onnx::TensorProto::INT8, {1}, "");
  int8Typed.add_int32_data(1);
  // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits and so match the zero values found.
  onnx::TensorProto huge = tensorOf(onnx::TensorProto::FLOAT, {65536, 65536}, "");
  onnx::TensorProto negative =
      tensorOf(onnx::TensorProto::FLOAT, {-2, -3}, floatBytes({1, 2, 3, 4, 5, 6}));
  // A product wrapped modulo 2^64 would come to 1, exactly the number of floats supplied, so the
  // overflow itself has to be noticed.
  onnx::TensorProto overflow =
      tensorOf(onnx::TensorProto::FLOAT, {INT64_MAX, INT64_MAX}, floatBytes({1}));
  // rfind with position 0 can match only at the start, so these checks compare a prefix and leave
  // the rest of the message free.
  EXPECT_EQ(refusal(half).rfind("Bad data type 10 for a tensor. Expecting one of the following "
                                "types: onnx::TensorProto::FLOAT (1), TensorProto::DOUBLE (11)",
                                0),
            0u);
  EXPECT_EQ(refusal(tensorOf(onnx::TensorProto::STRING, {1}, "a")).rfind("Bad data type 8 ", 0),
            0u);
  EXPECT_EQ(refusal(tensorOf(onnx::TensorProto::FLOAT, {2, 3}, floatBytes({1, 2, 3, 4, 5}))),
            countMessage("6", "5"));
  EXPECT_EQ(refusal(int8Typed), countMessage("1", "0"));
  EXPECT_EQ(refusal(huge), countMessage("4294967296", "0"));
  // Two negative dimensions multiply to the count found, and are refused all the same.
  EXPECT_EQ(refusal(negative), countMessage("6", "6"));
  EXPECT_EQ(refusal(overflow), countMessage("more than 9223372036854775807", "1"));
}

TEST_F(NeuralNetOnnxParserTensorTest, ExternalDataIsARangeOfAFileInTheModelsFolder)
{
  testutil::ScratchDir dir;
  testutil::ScratchDir outside(false);
  // Each stream is a temporary, closed at the end of its statement, so the bytes are on file
  // before a parser opens it.
  std::ofstream(dir.file("w.bin"), std::ios::binary) << floatBytes({5, 6});
  std::ofstream(dir.file("short.bin"), std::ios::binary) << floatBytes({5});
  // The floats start at bytes 0, 4, 8, 12 and 16, which the offsets in the read cases rely on.
  std::ofstream(dir.file("packed.bin"), std::ios::binary) << floatBytes({1, 2, 7, 8, 3});
  // Exists with the two floats a tensor asks for, so neither a missing file nor a wrong count can
  // explain its refusal.
  std::ofstream(outside.file("secret.bin"), std::ios::binary) << floatBytes({1, 2});
  dir.makeDir("sub");
  std::ofstream(dir.file("sub/w.bin"), std::ios::binary) << floatBytes({9, 10});
  // One link leads out of the folder and must be refused; the other stays inside and must be read.
  ASSERT_EQ(0, ::symlink(outside.file("secret.bin").c_str(), dir.file("link.bin").c_str()));
  ASSERT_EQ(0, ::symlink(dir.file("w.bin").c_str(), dir.file("inner.bin").c_str()));
  // The entries as exporters write them: location, then offset and length when set.
  auto external = [](std::vector<std::pair<std::string, std::string>> entries) {
    // Two floats are declared, so 8 bytes are needed from the file. The name is what the Mul node
    // refers to and what error messages quote.
    onnx::TensorProto t = tensorOf(onnx::TensorProto::FLOAT, {2}, "");
    t.set_name("w");
    t.set_data_location(onnx::TensorProto::EXTERNAL);
    for (const auto& [key, value] : entries) {
      auto* e = t.add_external_data();
      e->set_key(key);
      e->set_value(value);
    }
    return t;
  };
  auto at = [&](const std::string& location) { return external({{"location", location}}); };
  OnnxModelBuilder b;
  b.input("x", {1, 2});
  *b.graph->add_initializer() = at("w.bin");
  b.node("Mul", {"x", "w"}, "y");
  std::ofstream(dir.file("net.onnx"), std::ios::binary) << b.bytes();

  TensorCircuit fromFile;
  NeuralNetOnnxParser fileParser(dir.file("net.onnx"), false, fromFile, false, VERBOSITY_NONE);
  EXPECT_EQ(fileParser.getBaseDirPath(), dir.path());
  // The second float of w.bin, which shows that the import followed the external location.
  EXPECT_EQ(fromFile.getNode(1).getPlainWeights().at(0).at(1), 6);

  // The test runs in the folder, so a bare name finds the data beside it.
  TensorCircuit bare;
  // The parser is a temporary, gone before the next line; the weights remain in the circuit.
  NeuralNetOnnxParser("net.onnx", false, bare, false, VERBOSITY_NONE);
  EXPECT_EQ(bare.getNode(1).getPlainWeights().at(0).at(0), 5);

  TensorCircuit fromStream;
  EXPECT_NE(errorOf([&] { importModel(b, fromStream); })
                .find("a model read from a stream has no folder to find it in"),
            std::string::npos);

  struct Read
  {
    onnx::TensorProto tensor;
    std::vector<double> values;
  };
  // Offset 8 with length 8 selects 7 and 8 from packed.bin; offset 12 without a length runs to the
  // end, giving 8 and 3. The checksum "x" does not stop the read.
  const std::vector<Read> read = {
      {external({{"location", "packed.bin"}, {"offset", "8"}, {"length", "8"}, {"checksum", "x"}}), {7, 8}},
      {external({{"location", "packed.bin"}, {"offset", "12"}}), {8, 3}},
      {at("sub/w.bin"), {9, 10}},
      {at("./w.bin"), {5, 6}},
      {at("inner.bin"), {5, 6}},
  };
  for (const Read& c : read) {
    DoubleTensor out;
    fileParser.parseTensorContent(c.tensor, out);
    // The location is the first entry in each of these tensors, so it labels a failure.
    EXPECT_EQ(c.values, out.getFlattened()) << c.tensor.external_data(0).value();
  }

  // The message is a fragment to be found anywhere in the error, not the whole text.
  struct Refused
  {
    onnx::TensorProto tensor;
    std::string message;
  };
  const std::string leaves = "; only files in the model's folder are read";
  // w.bin has 8 bytes: offset 9 is past the end, and offset 4 with length 8 would reach byte 12.
  // The twenty-digit length exceeds 64 bits and is reported like a malformed number. A length of 0
  // means no values, not the rest of the file.
  const std::vector<Refused> cases = {
      {at("../" + FileUtils::extractFilename(outside.path()) + "/secret.bin"), "leaves the folder through \"..\"" + leaves},
      {at(outside.file("secret.bin")), "is an absolute path" + leaves},
      {at("link.bin"), "outside the folder" + leaves},
      {at("sub"), "is not a regular file"},
      {at("."), "outside the folder"},
      {at(""), "the external data of tensor \"w\" has no location"},
      {external({{"offset", "0"}}), "has no location"},
      {at("missing.bin"), "is at \"missing.bin\", which cannot be opened"},
      {at("short.bin"), countMessage("2", "1")},
      {external({{"location", "w.bin"}, {"offset", "9"}}), "starts at the offset 9, beyond the end of \"w.bin\" (8 bytes)"},
      {external({{"location", "w.bin"}, {"offset", "4"}, {"length", "8"}}),
       "has the length 8 from the offset 4, beyond the end of \"w.bin\" (8 bytes)"},
      {external({{"location", "w.bin"}, {"offset", "-1"}}), "has the offset \"-1\", which is not a non-negative integer"},
      {external({{"location", "w.bin"}, {"length", "99999999999999999999"}}), "which is not a non-negative integer"},
      {external({{"location", "w.bin"}, {"length", "0"}}), countMessage("2", "0")},
  };
  for (const Refused& c : cases) {
    std::string message = errorOf([&] {
      DoubleTensor out;
      fileParser.parseTensorContent(c.tensor, out);
    });
    EXPECT_NE(message.find(c.message), std::string::npos) << c.message << " | " << message;
  }
}

TEST(NeuralNetOnnxExternalDataTest, AModelSavedByOnnxWithItsWeightsBesideItPredictsAsOnnxruntime)
{
  // data/external/make_external_data_net.py: a Gemm over a symbolic batch.
  const std::string dir = std::string(NORVANTA_SOURCE_DIR) + "/tests/ai/nn/data/external/";
  NeuralNetPlain net;
  net.initFromFiles(PlainModelHyperParams(), {dir + "net.onnx"});
  const auto x = testutil::readCsvRows(dir + "x.csv");
  const auto expected = testutil::readCsvRows(dir + "expected.csv");
  // The batch size is the number of rows in x.csv, which the model's symbolic batch dimension
  // allows.
  auto input = std::make_shared<DoubleTensor>(std::vector<int>{static_cast<int>(x.size()), 4});
  for (size_t r = 0; r < x.size(); ++r)
    for (int c = 0; c < 4; ++c)
      input->at(static_cast<int>(r), c) = x[r][static_cast<size_t>(c)];
  const auto out = net.predict({input}).at(0);
  // Fatal on mismatch, because the loop below indexes the output by this shape.
  ASSERT_EQ(out->getShape(), (std::vector<int>{static_cast<int>(x.size()), 3}));
  for (size_t r = 0; r < x.size(); ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(out->at(static_cast<int>(r), c), expected[r][static_cast<size_t>(c)], 1e-5) << r << "," << c;
}

} // namespace
} // namespace norvanta
