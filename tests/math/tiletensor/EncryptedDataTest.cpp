#include "norvanta/base/FileStorage.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "math/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <sys/stat.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

std::string bytesOf(const Saveable& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}


std::shared_ptr<const CTileTensor> item(const HeContext& he, int rows, double offset)
{
  auto t = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*t, TTShape({4, 2}), counting({rows, 2}, offset));
  return t;
}

// Three batches of one or two items.
std::vector<EncryptedBatch> threeBatches(const HeContext& he)
{
  std::vector<EncryptedBatch> res;
  for (int b = 0; b < 3; ++b) {
    EncryptedBatch batch(he);
    batch.addItem(item(he, 4 * (b + 1), 100 * b));
    if (b != 1)
      batch.addItem(item(he, 2, 100 * b + 50));
    res.push_back(batch);
  }
  return res;
}

void expectSameBatches(const EncryptedData& d, const std::vector<EncryptedBatch>& batches)
{
  ASSERT_EQ(d.getNumBatches(), batches.size());
  for (size_t b = 0; b < batches.size(); ++b) {
    const EncryptedBatch got = d.getBatch(b);
    ASSERT_EQ(got.getNumItems(), batches[b].getNumItems());
    for (uint64_t i = 0; i < got.getNumItems(); ++i)
      EXPECT_EQ(bytesOf(*got.getItem(i)), bytesOf(*batches[b].getItem(i)));
  }
}

bool exists(const std::string& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace

TEST(EncryptedDataTest, InMemoryDataSetsSaveAndLoadThroughTheRegistry)
{
  auto he = mockup(8);
  const std::vector<EncryptedBatch> batches = threeBatches(*he);
  EncryptedData d(*he);
  for (const auto& b : batches)
    d.addBatch(b);
  // Items are shared, not copied.
  EXPECT_EQ(d.getBatch(2).getItem(1).get(), batches[2].getItem(1).get());
  EXPECT_EQ(d.getFirstItem().get(), batches[0].getItem(0).get());

  std::stringstream s(bytesOf(d));
  const std::shared_ptr<EncryptedData> back = loadEncryptedData(*he, s);
  expectSameBatches(*back, batches);

  EncryptedData empty(*he);
  const std::string emptyBytes = bytesOf(empty);
  std::stringstream es(emptyBytes);
  EXPECT_EQ(loadEncryptedData(*he, es)->getNumBatches(), 0u);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { empty.getFirstItem(); }),
            "Batch index 0 is out of range: the encrypted data has 0 batches");
  EncryptedData noItems(*he);
  noItems.addBatch(EncryptedBatch(*he));
  EXPECT_THROW(noItems.getFirstItem(), std::out_of_range);

  std::stringstream ts(bytesOf(*batches[0].getItem(0)));
  EXPECT_EQ(errorOf([&] { loadEncryptedData(*he, ts); }),
            "Expected input to contain an object of type EncryptedData. Instead found CTileTensor");
  std::stringstream ds(bytesOf(d));
  EXPECT_EQ(errorOf([&] { loadCTileTensor(*he, ds); }),
            "Expected input to contain an object of type CTileTensor. Instead found EncryptedData");

  // An item count above the limit is refused.
  std::string batchBytes = bytesOf(EncryptedBatch(*he));
  const uint64_t huge = 100001;
  batchBytes.replace(batchBytes.size() - 8, 8, reinterpret_cast<const char*>(&huge), 8);
  EncryptedBatch refused(*he);
  std::stringstream hs(batchBytes);
  EXPECT_THROW(refused.load(hs), std::runtime_error);
  EXPECT_EQ(refused.getNumItems(), 0u);

  // Items, batches and data sets of another context are refused.
  auto other = mockup(8);
  EncryptedBatch mine(*he);
  EXPECT_THROW(mine.addItems({item(*he, 2, 0), item(*other, 2, 0)}), std::invalid_argument);
  EXPECT_EQ(mine.getNumItems(), 0u);
  EXPECT_THROW(mine.addItem(nullptr), std::invalid_argument);
  EXPECT_THROW(d.addBatch(EncryptedBatch(*other)), std::invalid_argument);
  EXPECT_EQ(d.getNumBatches(), 3u);

  std::ostringstream printed;
  d.debugPrint("x", VERBOSITY_LOW, printed);
  const std::string p = printed.str();
  EXPECT_EQ(p.rfind("x\nBatch #1\n", 0), 0u) << p;
  EXPECT_NE(p.find("item #2"), std::string::npos);
  EXPECT_NE(p.find("Batch #3"), std::string::npos);
}

TEST(EncryptedDataTest, DataSetsWrittenAndReadBatchByBatchThroughAStorage)
{
  auto he = mockup(8);
  TempDirs dirs;
  const std::string path = dirs.outside("dataset");
  const std::vector<EncryptedBatch> batches = threeBatches(*he);
  auto storage = std::make_shared<FileStorage>(path, true);
  {
    EncryptedData out(*he);
    out.attachOutputStorage(storage);
    for (const auto& b : batches)
      out.addBatch(b);
    EXPECT_FALSE(exists(path + "/metadata"));
    out.flushToStorage();
    // Buffers are never overwritten.
    EXPECT_NE(errorOf([&] { out.flushToStorage(); }).find("already exists"), std::string::npos);
    EXPECT_THROW(bytesOf(out), std::runtime_error);
  }
  for (const char* name : {"header", "batch-0", "batch-1", "batch-2", "metadata"})
    EXPECT_TRUE(exists(path + "/" + name)) << name;

  auto reading = std::make_shared<FileStorage>(path, false);
  const std::shared_ptr<EncryptedData> in = loadEncryptedData(*he, reading);
  expectSameBatches(*in, batches);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { in->getBatch(3); }),
            "Batch index 3 is out of range: the encrypted data has 3 batches");
  EXPECT_THROW(in->addBatch(batches[0]), std::runtime_error);
  EXPECT_EQ(in->getNumBatches(), 3u);

  // A storage-backed set is appended whole.
  EncryptedData all(*he);
  all.addBatch(batches[1]);
  all.addEncryptedData(*in);
  EXPECT_EQ(all.getNumBatches(), 4u);
  EXPECT_EQ(bytesOf(*all.getBatch(3).getItem(1)), bytesOf(*batches[2].getItem(1)));
  // Once populated, no storage can be attached.
  EXPECT_THROW(all.attachOutputStorage(std::make_shared<FileStorage>(dirs.outside("more"), true)),
               std::runtime_error);
}
