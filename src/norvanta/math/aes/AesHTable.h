#pragma once

#include "norvanta/base/Saveable.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {

class HeContext;
class AesBitwiseHTable;

/// The powers H^1, H^2, ... of the GCM hash key H = AES_K(0^128), encrypted bit by bit:
/// batch b holds H^(bS + s + 1) in slot s (S = slotCount()). Built where the plain key is
/// known, saved, loaded and shared with an AesConverter for GCM. Never printed in clear.
class AesHTable : public Saveable
{
public:
  AesHTable(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);
  ~AesHTable() override;

  /// Builds the table for up to sizeMaxAuthGroup blocks (0: slotCount()).
  /// @throws std::runtime_error "Unsupported AES key size: <n>-bit" before any change;
  ///         std::invalid_argument for a size needing more than 100000 batches.
  void heEncrypt(const std::vector<uint8_t>& plainKey, unsigned int sizeMaxAuthGroup);

  unsigned int getSizeMaxAuthGroup() const { return sizeMaxAuthGroup; }
  const HeContext& getHeContext() const { return he; }
  int getRequiredNumBatches() const;
  const std::vector<std::shared_ptr<AesBitwiseHTable>>& getBatches() const { return hTableBatches; }
  bool isInitialized() const { return initialized; }

  void validateInit() const;
  void validateLegal() const;

  void setChainIndex(int chainIndex);
  int getChainIndex() const;
  int getNumUsedTiles() const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override;

  /// The most batches a table may have; a larger saved size is refused before allocating.
  static constexpr int maxNumBatches = 100000;

protected:
  void saveImpl(std::ostream& out) const override;
  /// A refused load leaves the table as it was.
  void loadImpl(std::istream& in) override;

private:
  const HeContext& he;
  std::vector<std::shared_ptr<AesBitwiseHTable>> hTableBatches;
  uint32_t sizeMaxAuthGroup = 0;
  bool initialized = false;
  Verbosity verbosity;

  static int requiredNumBatches(uint64_t sizeMaxAuthGroup, int slots);
};

} // namespace norvanta
