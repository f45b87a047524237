#pragma once

#include "norvanta/base/Saveable.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class CTileTensor;
class HeContext;
class Storage;

/// An ordered list of ciphertext tile tensors that belong together (for example samples
/// and labels). Items are shared, never copied. Saved under the class name
/// "EncryptedBatch": the item count, then every item as a complete saved object.
class EncryptedBatch : public Saveable
{
public:
  explicit EncryptedBatch(const HeContext& he);
  ~EncryptedBatch() override;
  EncryptedBatch(const EncryptedBatch&) = default;
  EncryptedBatch& operator=(const EncryptedBatch&) = default;

  uint64_t getNumItems() const { return items.size(); }
  /// @throws std::out_of_range for an index outside the items.
  std::shared_ptr<const CTileTensor> getItem(unsigned long i) const;
  std::vector<std::shared_ptr<const CTileTensor>> getItems() const { return items; }
  /// @throws std::invalid_argument for a null item or an item of another context.
  void addItem(std::shared_ptr<const CTileTensor> item);
  /// All or nothing: every item is checked before any is added.
  void addItems(const std::vector<std::shared_ptr<const CTileTensor>>& newItems);

  const HeContext& getHeContext() const { return *he; }
  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "EncryptedBatch"; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The most items (and batches) a load accepts.
  static constexpr uint64_t maxLoadCount = 100000;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads every item first, so a refused load leaves the batch as it was.
  void loadImpl(std::istream& in) override;

private:
  const HeContext* he;
  std::vector<std::shared_ptr<const CTileTensor>> items;
};

/// What an encrypted data set holds, as marked by the call that wrote it: a model's
/// inputs (encodeEncrypt, the packing of AES or generically packed inputs), its outputs
/// (predict), or intermediate data (a fit's encrypted internals). UNKNOWN for a data set
/// built batch by batch by hand, and for one saved before the mark was kept.
enum class EncryptedDataContent : int32_t
{
  UNKNOWN = 0,
  INPUTS = 1,
  OUTPUTS = 2,
  INTERMEDIATE = 3,
};

/// "unknown data", "encrypted inputs", "encrypted outputs", "intermediate data".
std::string encryptedDataContentText(EncryptedDataContent content);

/// An ordered list of batches, held in memory or in a named-buffer storage one batch per
/// buffer ("header", "batch-0", "batch-1", ..., "metadata"), so that a data set larger
/// than memory is written and read batch by batch, with the mark of what it holds
/// (EncryptedDataContent). Saved under the class name "EncryptedData".
class EncryptedData : public Saveable
{
public:
  explicit EncryptedData(const HeContext& he);
  ~EncryptedData() override;

  /// What the data set holds: the mark of the calls that wrote it, UNKNOWN when none did.
  EncryptedDataContent getContent() const { return content; }
  /// Marks the data set as holding `what`, before `writer` (a call's name, for the
  /// error) adds batches of it: an empty data set takes the mark, one marked `what`
  /// keeps it, and one of unknown content that holds batches stays unknown, as does any
  /// data set that batches of unknown content (`what` UNKNOWN) are added to. addBatch
  /// leaves the mark as it is: its caller marks what it adds.
  /// @throws std::invalid_argument as validateContent; nothing changes.
  void markContent(EncryptedDataContent what, const std::string& writer);
  /// The check of markContent, for a writer to make before its work.
  /// @throws std::invalid_argument when the data set holds batches marked as something
  ///         else than `what`: a decryption would read both as one.
  void validateContent(EncryptedDataContent what, const std::string& writer) const;

  uint64_t getNumBatches() const { return numBatches; }
  /// A copy of batch i, read from its buffer when an input storage is attached.
  /// @throws std::invalid_argument for i not below the number of batches; the
  ///         storage's and the load's errors.
  EncryptedBatch getBatch(unsigned long i) const;
  /// Item 0 of batch 0.
  /// @throws std::invalid_argument for no batch, std::out_of_range for no item.
  std::shared_ptr<const CTileTensor> getFirstItem() const;
  /// Appends a copy of the batch, or writes it to the next batch buffer of an attached
  /// output storage. Buffers are never overwritten.
  /// @throws std::invalid_argument for a batch of another context; std::runtime_error
  ///         when an input storage is attached; the storage's errors.
  void addBatch(const EncryptedBatch& batch);
  /// Appends every batch of other (read from its storage when it has one), and its
  /// mark as markContent does.
  /// @throws std::invalid_argument for a data set of another context, or one marked as
  ///         holding something else than this one's batches; then nothing is added.
  void addEncryptedData(const EncryptedData& other);

  const HeContext& getHeContext() const { return *he; }
  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "EncryptedData"; }
  bool allowsStorage() const override { return true; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  /// The batch count and the mark: a uint64 form marker, the int32 form version, the
  /// int32 content and the uint64 batch count.
  void saveMetadata(std::ostream& out) const override;
  /// Reads the form above, or the batch count alone that data sets saved before the
  /// mark hold (their content is then UNKNOWN).
  /// @throws std::runtime_error for a count above maxLoadCount, an unknown form version
  ///         or content, or a short read; nothing changes.
  void loadMetadata(std::istream& in) override;
  void saveImpl(std::ostream& out) const override;
  /// Reads every batch first, so a refused load leaves the data set as it was.
  void loadImpl(std::istream& in) override;

private:
  const HeContext* he;
  std::vector<EncryptedBatch> batches;
  uint64_t numBatches = 0;
  EncryptedDataContent content = EncryptedDataContent::UNKNOWN;
  // The count and mark before loadMetadata read a stream's, for a refused body to restore.
  std::pair<uint64_t, EncryptedDataContent> beforeLoad{0, EncryptedDataContent::UNKNOWN};
};

/// A data set that reads its batches from the storage on demand.
/// @throws the errors of Saveable::attachInputStorage.
std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he,
                                                 std::shared_ptr<Storage> storage);
/// @throws std::runtime_error "Expected input to contain an object of type EncryptedData.
///         Instead found <class>", or the load's errors.
std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::istream& in);
std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he,
                                                         const std::string& path);
/// @throws std::runtime_error "Expected input to contain an object of type CTileTensor.
///         Instead found <class>", or the load's errors.
std::shared_ptr<CTileTensor> loadCTileTensor(const HeContext& he, std::istream& in);
std::shared_ptr<CTileTensor> loadCTileTensorFromFile(const HeContext& he, const std::string& path);

} // namespace norvanta
