#pragma once

#include "norvanta/base/Saveable.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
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

/// An ordered list of batches, held in memory or in a named-buffer storage one batch per
/// buffer ("header", "batch-0", "batch-1", ..., "metadata"), so that a data set larger
/// than memory is written and read batch by batch. Saved under the class name
/// "EncryptedData".
class EncryptedData : public Saveable
{
public:
  explicit EncryptedData(const HeContext& he);
  ~EncryptedData() override;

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
  /// Appends every batch of other (read from its storage when it has one).
  void addEncryptedData(const EncryptedData& other);

  const HeContext& getHeContext() const { return *he; }
  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "EncryptedData"; }
  bool allowsStorage() const override { return true; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  void saveMetadata(std::ostream& out) const override;
  void loadMetadata(std::istream& in) override;
  void saveImpl(std::ostream& out) const override;
  /// Reads every batch first, so a refused load leaves the data set as it was.
  void loadImpl(std::istream& in) override;

private:
  const HeContext* he;
  std::vector<EncryptedBatch> batches;
  uint64_t numBatches = 0;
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
