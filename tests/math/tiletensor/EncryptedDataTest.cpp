/*
 * Checks how batches of encrypted tensors are collected, saved and loaded, either whole through a
 * stream or batch by batch through a directory. The tests share three batches that differ in item
 * count, tensor size and values, so a lost, swapped or repeated batch shows when the saved bytes
 * are compared. The storage route has a fixed order: attach the storage while the set is empty,
 * add the batches, flush once, then open the directory for reading. Refused calls are followed by
 * checks that the set kept its former count or content mark.
 */
#include "norvanta/base/FileStorage.h"
#include "base/TestHelpers.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/SaveableHeader.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <sys/stat.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {


// Rows are cut into tiles of four, so 4, 8 and 12 rows take one, two and three tiles, while 2 rows
// leave part of a tile unused. The offset gives tensors of equal shape different values.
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
    // The first item has 4, 8 or 12 rows. Batch 1 stays at one item, so the item count has to be
    // kept per batch and not once for the set.
    batch.addItem(item(he, 4 * (b + 1), 100 * b));
    if (b != 1)
      batch.addItem(item(he, 2, 100 * b + 50));
    res.push_back(batch);
  }
  return res;
}

// Compares saved bytes because loaded items are new objects and pointers would differ. A failing
// ASSERT here returns from this helper alone, which keeps the loops within range, but the calling
// test goes on.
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

// True for a directory as well as a file; any failure of stat counts as absent.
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

  // The loader needs the context as well as the stream, and checks the type named in the saved
  // header before it reads batches.
  std::stringstream s(bytesOf(d));
  const std::shared_ptr<EncryptedData> back = loadEncryptedData(*he, s);
  expectSameBatches(*back, batches);

  EncryptedData empty(*he);
  const std::string emptyBytes = bytesOf(empty);
  std::stringstream es(emptyBytes);
  EXPECT_EQ(loadEncryptedData(*he, es)->getNumBatches(), 0u);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { empty.getFirstItem(); }),
            "Batch index 0 is out of range: the encrypted data has 0 batches");
  // Here batch 0 exists, so the batch index passes and it is the lookup of item 0 inside it that
  // throws, hence the different exception type.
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
  // The saved form of a batch without items ends in its 8-byte item count, so replacing the tail
  // turns 0 into 100001 and leaves the rest of the form intact.
  batchBytes.replace(batchBytes.size() - 8, 8, reinterpret_cast<const char*>(&huge), 8);
  EncryptedBatch refused(*he);
  std::stringstream hs(batchBytes);
  EXPECT_THROW(refused.load(hs), std::runtime_error);
  EXPECT_EQ(refused.getNumItems(), 0u);

  // Items, batches and data sets of another context are refused.
  auto other = mockup(8);
  EncryptedBatch mine(*he);
  // The first item would be accepted alone, but the second makes the whole call fail and the batch
  // stays at 0 items. Both contexts are built with the same argument, so it is the context itself
  // that has to match.
  EXPECT_THROW(mine.addItems({item(*he, 2, 0), item(*other, 2, 0)}), std::invalid_argument);
  EXPECT_EQ(mine.getNumItems(), 0u);
  EXPECT_THROW(mine.addItem(nullptr), std::invalid_argument);
  EXPECT_THROW(d.addBatch(EncryptedBatch(*other)), std::invalid_argument);
  EXPECT_EQ(d.getNumBatches(), 3u);

  std::ostringstream printed;
  d.debugPrint("x", VERBOSITY_LOW, printed);
  const std::string p = printed.str();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // Printed batch and item numbers start at 1, unlike the indices.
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
    // This has to come before the first addBatch, since a set that already holds batches refuses a
    // storage.
    out.attachOutputStorage(storage);
    for (const auto& b : batches)
      out.addBatch(b);
    // The batches are handed over before the flush, but the metadata is written only by the flush.
    EXPECT_FALSE(exists(path + "/metadata"));
    out.flushToStorage();
    // Buffers are never overwritten.
    EXPECT_NE(errorOf([&] { out.flushToStorage(); }).find("already exists"), std::string::npos);
    // A set that writes through a storage cannot also be saved to a stream.
    EXPECT_THROW(bytesOf(out), std::runtime_error);
  }
  // Batch buffers are named by index from 0, next to one header and one metadata buffer for the
  // whole set.
  for (const char* name : {"header", "batch-0", "batch-1", "batch-2", "metadata"})
    EXPECT_TRUE(exists(path + "/" + name)) << name;

  auto reading = std::make_shared<FileStorage>(path, false);
  const std::shared_ptr<EncryptedData> in = loadEncryptedData(*he, reading);
  expectSameBatches(*in, batches);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { in->getBatch(3); }),
            "Batch index 3 is out of range: the encrypted data has 3 batches");
  // A set opened for reading takes no new batches, and the refused call must not raise its count.
  EXPECT_THROW(in->addBatch(batches[0]), std::runtime_error);
  EXPECT_EQ(in->getNumBatches(), 3u);

  // A storage-backed set is appended whole.
  EncryptedData all(*he);
  all.addBatch(batches[1]);
  // The three stored batches follow the one already present, so index 3 of the result is batch 2
  // of the source.
  all.addEncryptedData(*in);
  EXPECT_EQ(all.getNumBatches(), 4u);
  EXPECT_EQ(bytesOf(*all.getBatch(3).getItem(1)), bytesOf(*batches[2].getItem(1)));
  // Once populated, no storage can be attached.
  EXPECT_THROW(all.attachOutputStorage(std::make_shared<FileStorage>(dirs.outside("more"), true)),
               std::runtime_error);
}

// The mark of what a data set holds travels with it: saved and loaded in both forms,
// taken by an empty data set, kept by one of the same content, refused beside another.
TEST(EncryptedDataTest, TheMarkOfWhatADataSetHoldsIsSavedAndGuardsItsBatches)
{
  auto he = mockup(8);
  const std::vector<EncryptedBatch> batches = threeBatches(*he);
  EncryptedData inputs(*he);
  EXPECT_EQ(inputs.getContent(), EncryptedDataContent::UNKNOWN);
  // The second argument names the caller and serves as the start of the error message if the mark
  // is refused.
  inputs.markContent(EncryptedDataContent::INPUTS, "encrypt");
  inputs.addBatch(batches[0]);
  // Marking again with the same content is allowed on a populated set, so a caller can mark before
  // every batch it adds.
  inputs.markContent(EncryptedDataContent::INPUTS, "encrypt");
  inputs.addBatch(batches[1]);
  EXPECT_EQ(inputs.getContent(), EncryptedDataContent::INPUTS);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { inputs.markContent(EncryptedDataContent::OUTPUTS, "M::predict"); }),
            "M::predict would add encrypted outputs to a data set of 2 batches of encrypted "
            "inputs, which a decryption would read as one: write them into an empty "
            "EncryptedData");
  EXPECT_EQ(inputs.getContent(), EncryptedDataContent::INPUTS);

  std::stringstream s(bytesOf(inputs));
  const std::shared_ptr<EncryptedData> back = loadEncryptedData(*he, s);
  EXPECT_EQ(back->getContent(), EncryptedDataContent::INPUTS);
  expectSameBatches(*back, {batches[0], batches[1]});

  // Outputs appended to outputs, refused from inputs; unknown batches make the whole
  // unknown, and an unknown data set takes any.
  EncryptedData outputs(*he);
  outputs.markContent(EncryptedDataContent::OUTPUTS, "predict");
  outputs.addBatch(batches[2]);
  // The contents are compared before anything is appended, so the count stays at 1.
  EXPECT_THROW(outputs.addEncryptedData(inputs), std::invalid_argument);
  EXPECT_EQ(outputs.getNumBatches(), 1u);
  EncryptedData empty(*he);
  empty.addEncryptedData(outputs);
  EXPECT_EQ(empty.getContent(), EncryptedDataContent::OUTPUTS);
  EncryptedData byHand(*he);
  byHand.addBatch(batches[0]);
  // One batch of unknown content removes the mark from the whole set. That is why the inputs
  // refused above are accepted next, giving 1 + 1 + 2 = 4 batches.
  outputs.addEncryptedData(byHand);
  EXPECT_EQ(outputs.getContent(), EncryptedDataContent::UNKNOWN);
  outputs.addEncryptedData(inputs);
  EXPECT_EQ(outputs.getNumBatches(), 4u);

  // Written through a storage, the mark comes back from its "metadata".
  TempDirs dirs;
  const std::string path = dirs.outside("marked");
  {
    EncryptedData out(*he);
    out.attachOutputStorage(std::make_shared<FileStorage>(path, true));
    out.markContent(EncryptedDataContent::OUTPUTS, "predict");
    out.addBatch(batches[0]);
    out.flushToStorage();
  }
  EXPECT_EQ(loadEncryptedData(*he, std::make_shared<FileStorage>(path, false))->getContent(),
            EncryptedDataContent::OUTPUTS);
}

// The metadata of data sets saved before the mark is the batch count alone: they load,
// holding unknown data, and decrypt as before.
TEST(EncryptedDataTest, ADataSetSavedBeforeTheMarkLoadsAsUnknown)
{
  auto he = mockup(8);
  const std::vector<EncryptedBatch> batches = threeBatches(*he);
  EncryptedData d(*he);
  // The set is marked as outputs so that the UNKNOWN expected from the older form cannot be
  // mistaken for a mark that was carried over.
  d.markContent(EncryptedDataContent::OUTPUTS, "predict");
  for (const auto& b : batches)
    d.addBatch(b);
  const std::string saved = bytesOf(d);
  // Header, then the new metadata: marker (8), version (4), content (4), count (8).
  std::string headerOnly;
  {
    std::ostringstream out;
    SaveableHeader("EncryptedData", he->getContextId()).save(out);
    headerOnly = out.str();
  }
  // The offsets used below are counted from the end of the header, so its length must be confirmed
  // first.
  ASSERT_EQ(saved.compare(0, headerOnly.size(), headerOnly), 0);
  const std::string metadata = saved.substr(headerOnly.size(), 24);
  const std::string body = saved.substr(headerOnly.size() + 24);
  // Bytes 16 to 23 of the metadata are the batch count. Keeping only these drops the marker,
  // version and content, which leaves the older form.
  const std::string old = headerOnly + metadata.substr(16, 8) + body;
  std::stringstream os(old);
  const std::shared_ptr<EncryptedData> back = loadEncryptedData(*he, os);
  EXPECT_EQ(back->getContent(), EncryptedDataContent::UNKNOWN);
  expectSameBatches(*back, batches);

  // A later form, a content this build does not know, or an old count above the limit
  // is refused, and the data set stays empty.
  const auto refused = [&](std::string bytes, size_t at, int32_t value) {
    // Overwrites four bytes at an offset counted from the end of the header, leaving the length
    // and everything else as it was.
    bytes.replace(headerOnly.size() + at, 4, reinterpret_cast<const char*>(&value), 4);
    EncryptedData target(*he);
    std::stringstream in(bytes);
    const std::string what = errorOf([&] { target.load(in); });
    EXPECT_EQ(target.getNumBatches(), 0u);
    EXPECT_EQ(target.getContent(), EncryptedDataContent::UNKNOWN);
    return what;
  };
  // Offset 8 is the version and offset 12 the content. In the older form offset 0 is the lower
  // half of the 8-byte count, so 3 becomes 100001.
  EXPECT_NE(refused(saved, 8, 2).find("form version 2"), std::string::npos);
  EXPECT_NE(refused(saved, 12, 4).find("(4)"), std::string::npos);
  EXPECT_NE(refused(old, 0, 100001).find("saved batch count 100001"), std::string::npos);
  // A body cut short after the metadata: neither its count nor its mark stays behind.
  for (size_t cut = headerOnly.size() + 24; cut < saved.size(); cut += 97) {
    EncryptedData target(*he);
    // The first cut keeps the full metadata, which announces three batches, with no body behind
    // it; later cuts end at steps of 97 bytes inside the body.
    std::stringstream in(saved.substr(0, cut));
    EXPECT_THROW(target.load(in), std::runtime_error) << cut;
    EXPECT_EQ(target.getNumBatches(), 0u) << cut;
    EXPECT_EQ(target.getContent(), EncryptedDataContent::UNKNOWN) << cut;
  }
}
