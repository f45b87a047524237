#pragma once

#include "norvanta/base/SaveableBasic.h"
#include "norvanta/base/Verbosity.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// OpenSSL's curve group, declared here so that this header needs no OpenSSL header.
typedef struct ec_group_st EC_GROUP;

namespace norvanta {
namespace er {

/// The set-up that both parties of a record linkage share: the field names of their
/// record files, the field holding a person's name, the curve P-256 on which every
/// point is computed, and the MinHash band numbers with the coefficients of the
/// MinHash permutations. The coefficients come from a fixed-seed generator, so two
/// configurations built with the same calls are equal.
class RecordLinkageConfig : public SaveableBasic
{
public:
  /// An empty configuration over P-256: no fields, band numbers -1 (unset).
  /// @throws std::runtime_error if OpenSSL cannot create the curve group.
  RecordLinkageConfig();

  /// Copies every field; the curve group is duplicated.
  /// @throws std::runtime_error if the group cannot be duplicated.
  RecordLinkageConfig(const RecordLinkageConfig& other);

  /// Copies every field of `other`; the curve group is duplicated.
  /// @throws std::runtime_error if the group cannot be duplicated (this object is
  ///         then unchanged).
  RecordLinkageConfig& operator=(const RecordLinkageConfig& other);

  ~RecordLinkageConfig() override;

  /// Sets the ordered field names and the name of the field holding a person's name.
  /// @throws std::runtime_error "fieldsNames is empty." if the list is empty;
  ///         "titleOfNameField doesn't appear in fieldsNames." if the name field is not
  ///         in the list. Nothing changes then.
  void setRecordsFields(const std::vector<std::string>& fieldsNames,
                        const std::string& titleOfNameField);

  /// Stores the number of bands and of hashes per band and regenerates the MinHash
  /// coefficients: numBands * sizeBands pairs.
  /// @throws std::invalid_argument when either count is below 1, or the product exceeds
  ///         MAX_LOADED_COEFFICIENTS (a configuration that could not be loaded again);
  ///         nothing changes then.
  void setNumBandsAndSizeBands(int numBands, int sizeBands);

  /// True when there are field names and both band numbers are positive.
  bool isFullyInitialized() const;

  void setVerbosity(Verbosity verbosity) { this->verbosity = verbosity; }
  Verbosity getVerbosity() const { return static_cast<Verbosity>(verbosity); }
  int getNumBands() const { return numBands; }
  int getSizeBands() const { return sizeBands; }
  const std::string& getNameFieldName() const { return nameFieldName; }
  const std::vector<std::string>& getFieldsNames() const { return fieldsNames; }
  /// The curve group (never null). Only read by the record-linkage classes.
  const EC_GROUP* getEcGroup() const { return ecGroup; }
  /// Multipliers of the MinHash permutations, each in [1, 2^61 - 1].
  const std::vector<uint64_t>& getMinHashA() const { return minHashA; }
  /// Addends of the MinHash permutations, each in [0, 2^61 - 1].
  const std::vector<uint64_t>& getMinHashB() const { return minHashB; }

  /// Writes the field names, the name field, the band numbers and both coefficient
  /// lists (not the curve, not the verbosity). Returns the number of bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save writes, replacing everything but the curve and the verbosity.
  /// Returns the number of bytes read.
  /// @throws std::runtime_error if the stream is short or corrupt: a count out of
  ///         range, a string longer than 10240 characters, or coefficient lists that
  ///         do not hold the number of pairs that setNumBandsAndSizeBands generates
  ///         for the stored band numbers. The configuration is then unchanged.
  std::streamoff load(std::istream& in) override;

  /// Prints nothing at VERBOSITY_NONE; otherwise the title line, the number of bands
  /// and the number of hashes per band.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Largest number of field names and of MinHash coefficients that load accepts.
  static constexpr int32_t MAX_LOADED_FIELDS = 1 << 16;
  static constexpr int32_t MAX_LOADED_COEFFICIENTS = 1 << 22;
  /// Longest string that load accepts.
  static constexpr int64_t MAX_STRING_LENGTH = 10240;

private:
  friend bool operator==(const RecordLinkageConfig& lhs, const RecordLinkageConfig& rhs);
  friend class MinHash;

  int32_t verbosity = VERBOSITY_NONE;
  std::vector<std::string> fieldsNames;
  std::string nameFieldName;
  EC_GROUP* ecGroup = nullptr;
  int32_t numBands = -1;
  int32_t sizeBands = -1;
  std::vector<uint64_t> minHashA;
  std::vector<uint64_t> minHashB;
};

/// Equal field names, name field, curve, band numbers and coefficients; the
/// verbosity takes no part.
/// @throws std::runtime_error if OpenSSL cannot compare the curve groups.
bool operator==(const RecordLinkageConfig& lhs, const RecordLinkageConfig& rhs);
bool operator!=(const RecordLinkageConfig& lhs, const RecordLinkageConfig& rhs);

} // namespace er
} // namespace norvanta
