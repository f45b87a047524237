/*
 * Keeps ciphertext tile tensors in ordered batches and moves them to and from binary streams or a
 * storage with one buffer per batch. Batches sit in memory unless a storage is attached: addBatch
 * then writes to the output storage, and getBatch reads from the input storage on demand. Items,
 * batches and data sets are tied to one HeContext, compared by address. Loading a data set relies
 * on loadMetadata having run before loadImpl, which compares its own count with the metadata's.
 * Writers call markContent before addBatch, because a specific mark is taken only while the data
 * set is empty.
 */
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "norvanta/base/Buffer.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/Storage.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/base/CallNames.h"

#include <fstream>
#include <stdexcept>

namespace norvanta {

namespace {

// The initializer runs for its side effect; the name must equal the one getClassNameImpl returns.
const bool registeredBatch = Saveable::registerLoader<EncryptedBatch>("EncryptedBatch");

const bool registeredData = Saveable::registerLoader<EncryptedData>("EncryptedData");

// Shared by addBatch and getBatch, so a change here makes batches already written to a storage
// unreachable.
std::string batchBufferName(uint64_t i) { return "batch-" + std::to_string(i); }

// The metadata of a data set that keeps its mark starts with this value, far above any
// batch count that the metadata of earlier data sets starts with ("NVEDFORM").
constexpr uint64_t METADATA_FORM_MARKER = 0x4E564544464F524DULL;
// Raise this when the metadata layout changes: loadMetadata refuses a higher version than its own,
// so an older build stops instead of misreading the fields.
constexpr int32_t METADATA_FORM_VERSION = 1;

} // namespace

// Supplies the wording for the refusal in validateContent. The default branch covers UNKNOWN as
// well as a value outside the enumeration.
std::string encryptedDataContentText(EncryptedDataContent content)
{
  switch (content) {
  case EncryptedDataContent::INPUTS:
    return "encrypted inputs";
  case EncryptedDataContent::OUTPUTS:
    return "encrypted outputs";
  case EncryptedDataContent::INTERMEDIATE:
    return "intermediate data";
  default:
    return "unknown data";
  }
}

// ---- EncryptedBatch ----

EncryptedBatch::EncryptedBatch(const HeContext& he) : he(&he) {}

EncryptedBatch::~EncryptedBatch() = default;

std::shared_ptr<const CTileTensor> EncryptedBatch::getItem(unsigned long i) const
{
  if (i >= items.size())
    throw std::out_of_range("The batch has no item " + std::to_string(i) + ": it holds " +
                            std::to_string(items.size()) + " items");
  return items[i];
}

void EncryptedBatch::addItem(std::shared_ptr<const CTileTensor> item)
{
  // Goes through addItems so that a single item meets the same null and context checks.
  addItems({std::move(item)});
}

void EncryptedBatch::addItems(const std::vector<std::shared_ptr<const CTileTensor>>& newItems)
{
  for (const auto& item : newItems) {
    if (!item)
      throw std::invalid_argument("EncryptedBatch: an item must not be null");
    // Compares addresses, so an item of a second context is refused even if both contexts are
    // configured alike.
    if (&item->getHeContext() != he)
      throw std::invalid_argument(
          "EncryptedBatch: the item belongs to another HE context than the batch");
  }
  items.insert(items.end(), newItems.begin(), newItems.end());
}

int32_t EncryptedBatch::getContextId() const { return he->getContextId(); }

void EncryptedBatch::debugPrint(const std::string& title, Verbosity verbosity,
                                std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "EncryptedBatch", title);
  out << std::endl;
  out << "Number of items: " << items.size() << std::endl;
  // Printed numbers start at 1, while getItem counts from 0.
  for (size_t i = 0; i < items.size(); ++i)
    items[i]->debugPrint("item " + std::to_string(i + 1), verbosity, out);
}

void EncryptedBatch::saveImpl(std::ostream& out) const
{
  // The count comes first because loadImpl needs it to know how many items to read.
  BinIoUtils::writeSizeT(out, items.size());
  for (const auto& item : items)
    item->save(out);
}

void EncryptedBatch::loadImpl(std::istream& in)
{
  // Loading does not append: the batch must be freshly constructed or otherwise empty.
  always_assert(items.empty());
  // The count is bounded before reserve, so a damaged stream cannot ask for an enormous
  // allocation.
  const uint64_t n = BinIoUtils::readSizeTChecked(in, maxLoadCount);
  std::vector<std::shared_ptr<const CTileTensor>> loaded;
  loaded.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    // Building the item on the batch's own context keeps the rule that addItems checks for items
    // from outside.
    auto item = std::make_shared<CTileTensor>(*he);
    item->load(in);
    loaded.push_back(std::move(item));
  }
  items = std::move(loaded);
}

// ---- EncryptedData ----

EncryptedData::EncryptedData(const HeContext& he) : he(&he) {}

EncryptedData::~EncryptedData() = default;

EncryptedBatch EncryptedData::getBatch(unsigned long i) const
{
  // numBatches is checked rather than batches.size(), because with an input storage the batches
  // are not held in memory.
  if (i >= numBatches)
    throw std::invalid_argument("Batch index " + std::to_string(i) +
                                " is out of range: the encrypted data has " +
                                std::to_string(numBatches) + " batches");
  if (isInputStorageAttached()) {
    // A new batch is read on every call and not cached, so two calls for the same index return
    // separate item objects. It starts empty, as EncryptedBatch::loadImpl requires.
    EncryptedBatch batch(*he);
    Buffer buf = getInputStorage().openForRead(batchBufferName(i));
    batch.load(buf.in());
    buf.close();
    return batch;
  }
  // Batches written to an output storage are counted but not kept in memory, so an index past the
  // held ones throws std::out_of_range here.
  return batches.at(i);
}

std::shared_ptr<const CTileTensor> EncryptedData::getFirstItem() const
{
  return getBatch(0).getItem(0);
}

void EncryptedData::addBatch(const EncryptedBatch& batch)
{
  // Mixing batches in memory with batches read from a storage would make getBatch
  // return the storage's batches only.
  if (isInputStorageAttached())
    throw std::runtime_error(callName("EncryptedData::addBatch") +
                             " - cannot add a batch to a data set that reads its batches from a "
                             "storage");
  if (&batch.getHeContext() != he)
    throw std::invalid_argument(
        callName("EncryptedData::addBatch") +
        " - the batch belongs to another HE context than the data set");
  if (isOutputStorageAttached()) {
    // The current count is the index of the new batch: with two batches present, the third goes to
    // "batch-2".
    Buffer buf = getOutputStorage().openForWrite(batchBufferName(numBatches));
    batch.save(buf.out());
    buf.close();
  } else {
    // The copy duplicates the item pointers, not the ciphertexts, so both batches share their
    // items.
    batches.push_back(batch);
  }
  markPopulated();
  // Counted last, so a write that throws leaves the count unchanged and the next addBatch uses the
  // same buffer name.
  ++numBatches;
}

void EncryptedData::validateContent(EncryptedDataContent what, const std::string& writer) const
{
  // Passes when the data set is empty, when either side is UNKNOWN, or when both marks agree. Two
  // batches marked INPUTS therefore refuse OUTPUTS, but accept more INPUTS or UNKNOWN.
  if (numBatches != 0 && what != EncryptedDataContent::UNKNOWN && content != what &&
      content != EncryptedDataContent::UNKNOWN)
    throw std::invalid_argument(
        writer + " would add " + encryptedDataContentText(what) + " to a data set of " +
        std::to_string(numBatches) + (numBatches == 1 ? " batch of " : " batches of ") +
        encryptedDataContentText(content) +
        ", which a decryption would read as one: write them into an empty EncryptedData");
}

void EncryptedData::markContent(EncryptedDataContent what, const std::string& writer)
{
  // Must precede the assignment, so that a refused mark leaves the old one in place.
  validateContent(what, writer);
  // Batches of unknown content make the whole unknown: nothing can then be refused.
  if (numBatches == 0 || what == EncryptedDataContent::UNKNOWN)
    content = what;
}

void EncryptedData::addEncryptedData(const EncryptedData& other)
{
  if (&other.getHeContext() != he)
    throw std::invalid_argument(callName("EncryptedData::addEncryptedData") +
                                " - the data set belongs to "
                                "another HE context than this one");
  const uint64_t n = other.getNumBatches();
  // An empty source also leaves the mark alone, whatever its own mark is.
  if (n == 0)
    return;
  // Checked, then every batch read, so that a refusal or a failing read appends nothing.
  validateContent(other.getContent(), callName("EncryptedData::addEncryptedData"));
  // Collecting first also makes appending a data set to itself work: n is fixed and the copies are
  // complete before the list grows, so two batches in memory become four. The price is that all
  // batches of the source are held at once.
  std::vector<EncryptedBatch> more;
  for (uint64_t i = 0; i < n; ++i)
    more.push_back(other.getBatch(i));
  // Has to come before the first addBatch: once numBatches is above 0, an empty data set's chance
  // to take the source's mark is gone.
  markContent(other.getContent(), callName("EncryptedData::addEncryptedData"));
  for (const EncryptedBatch& b : more)
    addBatch(b);
}

int32_t EncryptedData::getContextId() const { return he->getContextId(); }

void EncryptedData::debugPrint(const std::string& title, Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  for (uint64_t b = 0; b < numBatches; ++b) {
    out << "Batch #" << (b + 1) << std::endl;
    // Fetched once per batch and released before the next, so printing from a storage loads one
    // batch at a time.
    const EncryptedBatch batch = getBatch(b);
    for (uint64_t i = 0; i < batch.getNumItems(); ++i)
      batch.getItem(i)->debugPrint("item #" + std::to_string(i + 1), verbosity, out);
  }
}

void EncryptedData::saveMetadata(std::ostream& out) const
{
  // The marker must be the first value, since loadMetadata decides by it which form follows. The
  // order of the writes below must match its reads.
  BinIoUtils::writeSizeT(out, METADATA_FORM_MARKER);
  BinIoUtils::writeInt32(out, METADATA_FORM_VERSION);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(content));
  BinIoUtils::writeSizeT(out, numBatches);
}

void EncryptedData::loadMetadata(std::istream& in)
{
  // This value is either the marker or, in the older form, the batch count itself: a stream
  // starting with 3 means three batches of unknown content.
  uint64_t count = BinIoUtils::readSizeT(in);
  EncryptedDataContent loaded = EncryptedDataContent::UNKNOWN;
  if (count == METADATA_FORM_MARKER) {
    const int32_t version = BinIoUtils::readInt32(in);
    if (version < 1 || version > METADATA_FORM_VERSION)
      throw std::runtime_error("EncryptedData: the data set was saved in form version " +
                               std::to_string(version) + ", and this build reads forms up to " +
                               std::to_string(METADATA_FORM_VERSION) +
                               ": load it with the build that saved it");
    // The bounds are the first and last enumerators, so a new content kind placed after
    // INTERMEDIATE must also move the upper bound.
    const int32_t mark = BinIoUtils::readInt32Checked(
        in, static_cast<int32_t>(EncryptedDataContent::UNKNOWN),
        static_cast<int32_t>(EncryptedDataContent::INTERMEDIATE));
    loaded = static_cast<EncryptedDataContent>(mark);
    count = BinIoUtils::readSizeT(in);
  }
  // A data set saved before the mark starts with its count alone, and holds unknown data.
  if (count > EncryptedBatch::maxLoadCount)
    throw std::runtime_error("EncryptedData: the saved batch count " + std::to_string(count) +
                             " is above the most a load accepts, " +
                             std::to_string(EncryptedBatch::maxLoadCount));
  // Kept for the body's load, which gives them back if it is refused.
  beforeLoad = {numBatches, content};
  // The members change only after every read and check has passed.
  numBatches = count;
  content = loaded;
}

void EncryptedData::saveImpl(std::ostream& out) const
{
  // Only a data set held wholly in memory can be saved this way; with a storage attached, batches
  // would not reflect the full content.
  always_assert(!isInputStorageAttached());
  always_assert(!isOutputStorageAttached());
  always_assert(batches.size() == numBatches);
  // Repeats the count from the metadata so that loadImpl can detect a body that does not belong to
  // it.
  BinIoUtils::writeSizeT(out, numBatches);
  for (const EncryptedBatch& b : batches)
    b.save(out);
}

// Expects numBatches and content to hold the values loadMetadata has just read, with beforeLoad
// holding the earlier ones.
void EncryptedData::loadImpl(std::istream& in)
{
  always_assert(!isInputStorageAttached());
  always_assert(!isOutputStorageAttached());
  always_assert(batches.empty());
  try {
    const uint64_t numElementsToLoad =
        BinIoUtils::readSizeTChecked(in, EncryptedBatch::maxLoadCount);
    // A metadata count of 3 with a body count of 2 is refused here, before any batch is read.
    if (numElementsToLoad != numBatches)
      throw std::runtime_error("EncryptedData: the saved batch count " +
                               std::to_string(numElementsToLoad) +
                               " does not match the metadata count " + std::to_string(numBatches));
    std::vector<EncryptedBatch> loaded;
    for (uint64_t i = 0; i < numElementsToLoad; ++i) {
      EncryptedBatch b(*he);
      b.load(in);
      loaded.push_back(std::move(b));
    }
    // Only the list is set, since the count and the mark are already in place from the metadata.
    batches = std::move(loaded);
  } catch (...) {
    // The metadata read before the body is given back: a refused load leaves the data
    // set as it was, not counting batches it does not hold.
    numBatches = beforeLoad.first;
    // Count and mark go back together, because validateContent judges the mark by whether there
    // are batches.
    content = beforeLoad.second;
    throw;
  }
}

// ---- Loaders ----

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he,
                                                 std::shared_ptr<Storage> storage)
{
  auto res = std::make_shared<EncryptedData>(he);
  // No batch is read at this point; getBatch opens the buffers later, so a damaged batch shows up
  // only when it is asked for.
  res->attachInputStorage(storage);
  return res;
}

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::istream& in)
{
  // The class name is verified, so a stream holding another kind of saved object is refused
  // instead of being read as a data set.
  return Saveable::loadAndVerifyClass<EncryptedData>(he, in, "EncryptedData");
}

std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he,
                                                         const std::string& path)
{
  // Hands the file's stream to the stream overload, so both ways of loading make the same class
  // check.
  return FileUtils::loadWholeFile(path, "encrypted data set",
                                  [&](std::istream& in) { return loadEncryptedData(he, in); });
}

std::shared_ptr<CTileTensor> loadCTileTensor(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<CTileTensor>(he, in, "CTileTensor");
}

std::shared_ptr<CTileTensor> loadCTileTensorFromFile(const HeContext& he, const std::string& path)
{
  return FileUtils::loadWholeFile(path, "tile tensor",
                                  [&](std::istream& in) { return loadCTileTensor(he, in); });
}

} // namespace norvanta
